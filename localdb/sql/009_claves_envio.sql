-- Submission keys: a page makes a key when a form is filled and sends it with every submission of
-- that form, so a double press, a retry after a lost answer or a second tab's resend is applied
-- once and the repeat gets the first one's answer.
--
-- The program hands a write function the key as "<key>.<fingerprint>": the fingerprint is a digest
-- of the user who sent it and of what the request carried. A key belongs to the one write it was
-- made for: the same key with another fingerprint (the form changed, another user sent it) is
-- refused and writes nothing, so a key never answers for a write it did not make. A key is one
-- write whatever function it is sent to: an answer stored under it by another function refuses the
-- key as another fingerprint does.
--
-- A write function that receives a key calls envio_previo first, inside its own transaction: it
-- waits for any other call with the same key (a transaction-scoped advisory lock on the key) and
-- then looks for the answer already stored under it. Without one, the function does its work and
-- envio_guardar stores the answer in the same transaction, so the key is taken exactly when the
-- write is committed.
--
-- The answers live in the audit trail (bd_auditoria: modulo 'ENVÍO', accion the function's name,
-- documento_ref the key, detalle_cambio the answer as JSON with the fingerprint as
-- "envio_huella"): every write already leaves a trace there, and no business table needs a column
-- for it. Answers stored before fingerprints existed carry none and answer any repeat.

CREATE SCHEMA IF NOT EXISTS quirsola_interno;

CREATE INDEX IF NOT EXISTS bd_auditoria_envio_idx ON bd_auditoria (documento_ref) WHERE modulo = 'ENVÍO';

-- Every audit row carries the database's time in Lima, whoever writes it: a row the program inserts
-- itself leaves fecha_hora out and gets it here, so the trail never mixes a PC's clock with the
-- database's.
ALTER TABLE bd_auditoria ALTER COLUMN fecha_hora SET DEFAULT to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS');

-- The key and the fingerprint of "<key>.<fingerprint>" (a key alone has no fingerprint).
CREATE OR REPLACE FUNCTION quirsola_interno.envio_partes(p_clave text, OUT clave text, OUT huella text)
LANGUAGE sql IMMUTABLE AS $$
  SELECT split_part(coalesce(p_clave, ''), '.', 1), nullif(split_part(coalesce(p_clave, ''), '.', 2), '')
$$;

-- The answer stored under the key by an earlier call of the function, marked as a repeat; when
-- the earlier call was another write (another fingerprint), a refusal that carries the stored
-- answer as "registrado" and is marked "envio_ajeno"; when it was a call of another function, the
-- same refusal marked "envio_otra_operacion" too, whose "registrado" is empty (that answer speaks
-- of another kind of record). Null when there is no key or no answer under it. A write taken back
-- (an order withdrawn before its save was confirmed) leaves a row of accion 'ENVÍO RETIRADO' after
-- its answer: the key then answers nothing, so the retry writes again.
CREATE OR REPLACE FUNCTION quirsola_interno.envio_guardado(p_funcion text, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_clave     text;
  v_huella    text;
  v_guardada  text;
  v_funcion   text;
  v_respuesta jsonb;
BEGIN
  SELECT p.clave, p.huella INTO v_clave, v_huella FROM quirsola_interno.envio_partes(p_clave) p;
  IF v_clave = '' THEN
    RETURN NULL;
  END IF;
  SELECT a.detalle_cambio, a.accion INTO v_guardada, v_funcion
    FROM bd_auditoria a
   WHERE a.modulo = 'ENVÍO' AND a.documento_ref = v_clave
   ORDER BY a.id DESC
   LIMIT 1;
  IF v_guardada IS NULL OR v_funcion = quirsola_interno.envio_retirado() THEN
    RETURN NULL;
  END IF;
  IF v_funcion IS DISTINCT FROM p_funcion THEN
    RETURN jsonb_build_object('ok', false, 'envio_ajeno', true, 'envio_otra_operacion', true,
                              'registrado', '{}'::jsonb);
  END IF;
  v_respuesta := v_guardada::jsonb;
  IF v_respuesta ? 'envio_huella' AND v_respuesta ->> 'envio_huella' IS DISTINCT FROM v_huella THEN
    RETURN jsonb_build_object('ok', false, 'envio_ajeno', true, 'registrado', v_respuesta - 'envio_huella');
  END IF;
  RETURN (v_respuesta - 'envio_huella') || jsonb_build_object('envio_repetido', true);
END
$$;

-- The accion of the row that takes a key's answer back.
CREATE OR REPLACE FUNCTION quirsola_interno.envio_retirado() RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT 'ENVÍO RETIRADO'::text $$;

-- envio_guardado for a write function, inside its own transaction: it first waits for any other
-- call with the same key (a transaction-scoped advisory lock on the key), so two functions sent
-- one key at once run one after the other and the second finds the first one's answer. Without
-- an answer the caller holds the key's lock until its transaction ends.
CREATE OR REPLACE FUNCTION quirsola_interno.envio_previo(p_funcion text, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_clave text := (SELECT p.clave FROM quirsola_interno.envio_partes(p_clave) p);
BEGIN
  IF v_clave = '' THEN
    RETURN NULL;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtextextended('envío ' || v_clave, 0));
  RETURN quirsola_interno.envio_guardado(p_funcion, p_clave);
END
$$;

-- The look-up a page's interface makes before checks that the first submission's own write would
-- now fail (a revision it has moved on): the stored answer as envio_guardado gives it, under
-- "previo" (null when there is none). The keys stay in the audit trail, which no user reads; the
-- answer under a key is only ever handed to whoever sends that key.
CREATE OR REPLACE FUNCTION quirsola_envio_previo(p_funcion text, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql STABLE AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  RETURN jsonb_build_object('previo', quirsola_interno.envio_guardado(p_funcion, p_clave));
END
$$;

-- Stores the answer of the first call under its key (with its fingerprint) and hands it back
-- unchanged; without a key it stores nothing.
CREATE OR REPLACE FUNCTION quirsola_interno.envio_guardar(p_funcion text, p_clave text, p_respuesta jsonb,
                                                          p_usuario text DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_clave  text;
  v_huella text;
BEGIN
  SELECT p.clave, p.huella INTO v_clave, v_huella FROM quirsola_interno.envio_partes(p_clave) p;
  IF v_clave = '' THEN
    RETURN p_respuesta;
  END IF;
  INSERT INTO bd_auditoria (fecha_hora, usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'), p_usuario, 'ENVÍO', p_funcion,
          v_clave, (CASE WHEN v_huella IS NULL THEN p_respuesta
                         ELSE p_respuesta || jsonb_build_object('envio_huella', v_huella) END)::text);
  RETURN p_respuesta;
END
$$;

-- Writes the audit row of a write in the write's own transaction, so a write stored is never left
-- without its row (an answer lost on the way back cannot skip it). p_auditoria is the row the
-- program describes: usuario, nombre_completo, modulo, accion, documento_ref, detalle; a "{name}"
-- in its texts is the answer's field of that name (numbers in their shortest form). Null writes
-- nothing. Hands the answer back unchanged.
CREATE OR REPLACE FUNCTION quirsola_interno.auditar(p_auditoria jsonb, p_respuesta jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_campo record;
  v_texto text;
  v_fila  jsonb;
BEGIN
  IF p_auditoria IS NULL OR jsonb_typeof(p_auditoria) <> 'object' THEN
    RETURN p_respuesta;
  END IF;
  v_fila := p_auditoria;
  FOR v_campo IN SELECT key, value FROM jsonb_each(coalesce(p_respuesta, '{}'::jsonb)) LOOP
    v_texto := CASE jsonb_typeof(v_campo.value)
                 WHEN 'string' THEN v_campo.value #>> '{}'
                 WHEN 'number' THEN ((v_campo.value #>> '{}')::double precision)::text
                 WHEN 'null' THEN ''
                 ELSE v_campo.value::text END;
    SELECT jsonb_object_agg(f.key, CASE WHEN jsonb_typeof(f.value) = 'string'
                                        THEN to_jsonb(replace(f.value #>> '{}', '{' || v_campo.key || '}', v_texto))
                                        ELSE f.value END)
      INTO v_fila FROM jsonb_each(v_fila) f;
  END LOOP;
  INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'), v_fila ->> 'usuario',
          v_fila ->> 'nombre_completo', v_fila ->> 'modulo', v_fila ->> 'accion', v_fila ->> 'documento_ref',
          v_fila ->> 'detalle');
  RETURN p_respuesta;
END
$$;

-- An audit row the program writes itself, for what it did outside the database (a backup
-- exported, a look-up made, a setting of this PC changed): its user is the token's (the trail's
-- trigger), its time the database's. The submission keys are the database's own rows and are
-- never written this way.
CREATE OR REPLACE FUNCTION quirsola_registrar_auditoria(p_modulo text, p_accion text, p_documento_ref text,
                                                        p_detalle text)
RETURNS void
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF btrim(coalesce(p_modulo, '')) = '' OR btrim(coalesce(p_accion, '')) = '' THEN
    RAISE EXCEPTION 'Registro de auditoría sin módulo o acción' USING ERRCODE = '22023';
  END IF;
  IF upper(btrim(p_modulo)) IN ('ENVÍO', 'ENVIO') THEN
    RAISE EXCEPTION 'El módulo ENVÍO es de la base de datos' USING ERRCODE = '42501';
  END IF;
  INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (quirsola_interno.usuario_token(), p_modulo, p_accion, p_documento_ref, p_detalle);
END
$$;
