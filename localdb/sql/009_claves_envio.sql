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

-- The modules whose rows only the database's functions write: the submission keys, security, and
-- the records of the business writes (orders, treasury, warehouse, kardex, products, projects,
-- guides registered, master data). A row of one of these is what its function did, so a rule
-- that reads the trail (an order's withdrawal looks for what touched it) reads only these.
CREATE OR REPLACE FUNCTION quirsola_interno.modulos_de_la_base() RETURNS text[]
LANGUAGE sql IMMUTABLE AS $$
  SELECT ARRAY['ENVÍO', 'SEGURIDAD', 'ÓRDENES OC/OS', 'TESORERÍA', 'ALMACÉN', 'KARDEX / CONTROL DE MATERIALES',
               'MAESTRO DE PRODUCTOS', 'PROYECTOS / C.C.', 'GUÍAS / DESPACHOS', 'MAESTROS / DIRECCIONES']
$$;

-- A module's name as compared: compatibility-normalised, its accents, case, spaces and signs
-- folded away, so "Envío", "ENVIO", "E.N.V.I.O" and "ENVI" + a combining accent + "O" are one name.
CREATE OR REPLACE FUNCTION quirsola_interno.modulo_plegado(p_modulo text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT regexp_replace(upper(regexp_replace(normalize(coalesce(p_modulo, ''), NFKD), '[\u0300-\u036F]', '', 'g')),
                        '[^A-Z0-9]', '', 'g')
$$;

-- The longest texts an audit row keeps: a module, an action, a reference and a detail.
CREATE OR REPLACE FUNCTION quirsola_interno.auditoria_limite(p_campo text) RETURNS integer
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE p_campo WHEN 'modulo' THEN 60 WHEN 'accion' THEN 120 WHEN 'documento_ref' THEN 200 ELSE 4000 END
$$;

-- Writes the audit row of a write in the write's own transaction, so a write stored is never left
-- without its row (an answer lost on the way back cannot skip it). The module, the action and the
-- reference are the calling function's own (what it did, to what); of the row the program
-- describes (p_auditoria) only its detail is kept, cut at the trail's bound. A "{name}" in these
-- texts is the answer's field of that name (numbers in their shortest form). The user is the
-- token's (the trail's trigger). A null p_auditoria writes nothing. Hands the answer back unchanged.
CREATE OR REPLACE FUNCTION quirsola_interno.auditar(p_modulo text, p_accion text, p_referencia text,
                                                    p_auditoria jsonb, p_respuesta jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_campo record;
  v_texto text;
  v_fila  text[];
  v_i     integer;
BEGIN
  IF p_auditoria IS NULL OR jsonb_typeof(p_auditoria) <> 'object' THEN
    RETURN p_respuesta;
  END IF;
  v_fila := ARRAY[p_modulo, p_accion, p_referencia,
                  CASE WHEN jsonb_typeof(p_auditoria -> 'detalle') = 'string' THEN p_auditoria ->> 'detalle' ELSE '' END];
  FOR v_campo IN SELECT key, value FROM jsonb_each(coalesce(p_respuesta, '{}'::jsonb)) LOOP
    v_texto := CASE jsonb_typeof(v_campo.value)
                 WHEN 'string' THEN v_campo.value #>> '{}'
                 WHEN 'number' THEN ((v_campo.value #>> '{}')::double precision)::text
                 WHEN 'null' THEN ''
                 ELSE v_campo.value::text END;
    FOR v_i IN 1..4 LOOP
      v_fila[v_i] := replace(v_fila[v_i], '{' || v_campo.key || '}', v_texto);
    END LOOP;
  END LOOP;
  INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'),
          coalesce(quirsola_interno.usuario_token(), p_auditoria ->> 'usuario'), p_auditoria ->> 'nombre_completo',
          v_fila[1], left(v_fila[2], quirsola_interno.auditoria_limite('accion')),
          left(v_fila[3], quirsola_interno.auditoria_limite('documento_ref')),
          left(v_fila[4], quirsola_interno.auditoria_limite('detalle')));
  RETURN p_respuesta;
END
$$;

-- The row the program described used to choose its own module, action and reference.
DROP FUNCTION IF EXISTS quirsola_interno.auditar(jsonb, jsonb);

-- An audit row of a change the function made to a row it locked: what it was and what it is,
-- column by column, of the columns that changed (the detail as JSON {antes, despues}). Nothing
-- changed writes nothing.
CREATE OR REPLACE FUNCTION quirsola_interno.auditar_cambio(p_modulo text, p_accion text, p_referencia text,
                                                           p_antes jsonb, p_despues jsonb)
RETURNS void
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_antes   jsonb := '{}'::jsonb;
  v_despues jsonb := '{}'::jsonb;
  v_clave   text;
BEGIN
  FOR v_clave IN SELECT k FROM (SELECT jsonb_object_keys(coalesce(p_antes, '{}'::jsonb)) AS k
                                UNION SELECT jsonb_object_keys(coalesce(p_despues, '{}'::jsonb))) c ORDER BY k LOOP
    IF coalesce(p_antes -> v_clave, 'null'::jsonb) IS DISTINCT FROM coalesce(p_despues -> v_clave, 'null'::jsonb) THEN
      -- A row added has no "before"; one taken away, no "after".
      IF p_antes ? v_clave THEN
        v_antes := v_antes || jsonb_build_object(v_clave, p_antes -> v_clave);
      END IF;
      IF p_despues ? v_clave THEN
        v_despues := v_despues || jsonb_build_object(v_clave, p_despues -> v_clave);
      END IF;
    END IF;
  END LOOP;
  IF v_antes = '{}'::jsonb AND v_despues = '{}'::jsonb THEN
    RETURN;
  END IF;
  INSERT INTO bd_auditoria (fecha_hora, usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'), quirsola_interno.usuario_token(),
          p_modulo, p_accion, left(p_referencia, quirsola_interno.auditoria_limite('documento_ref')),
          jsonb_build_object('antes', v_antes, 'despues', v_despues)::text);
END
$$;

-- An audit row the program writes itself, for what it did outside the database (a backup
-- exported, a look-up made, a setting of this PC changed): its user is the token's (the trail's
-- trigger), its time the database's. The modules of the database's own rows are never written
-- this way, under any spelling: the name is compared folded, and one made of anything but the
-- letters, digits and signs the modules are written with (an invisible character, a letter of
-- another alphabet that looks Latin, a combining accent) is refused outright. Each text has the
-- trail's bound.
CREATE OR REPLACE FUNCTION quirsola_registrar_auditoria(p_modulo text, p_accion text, p_documento_ref text,
                                                        p_detalle text)
RETURNS void
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF btrim(coalesce(p_modulo, '')) = '' OR btrim(coalesce(p_accion, '')) = '' THEN
    RAISE EXCEPTION 'Registro de auditoría sin módulo o acción' USING ERRCODE = '22023';
  END IF;
  IF p_modulo !~ '^[A-Za-z0-9 ÁÉÍÓÚÜÑáéíóúüñ/.,()_-]+$' THEN
    RAISE EXCEPTION 'Módulo de auditoría con caracteres no admitidos' USING ERRCODE = '22023';
  END IF;
  IF quirsola_interno.modulo_plegado(p_modulo) = ANY (ARRAY(SELECT quirsola_interno.modulo_plegado(m)
                                                              FROM unnest(quirsola_interno.modulos_de_la_base()) m)) THEN
    RAISE EXCEPTION 'El módulo % es de la base de datos', btrim(p_modulo) USING ERRCODE = '42501';
  END IF;
  IF length(p_modulo) > quirsola_interno.auditoria_limite('modulo')
     OR length(p_accion) > quirsola_interno.auditoria_limite('accion')
     OR length(coalesce(p_documento_ref, '')) > quirsola_interno.auditoria_limite('documento_ref')
     OR length(coalesce(p_detalle, '')) > quirsola_interno.auditoria_limite('detalle') THEN
    RAISE EXCEPTION 'Registro de auditoría demasiado largo' USING ERRCODE = '22001';
  END IF;
  IF p_accion ~ '[\u0001-\u001F\u007F-\u009F]' OR coalesce(p_documento_ref, '') ~ '[\u0001-\u001F\u007F-\u009F]' THEN
    RAISE EXCEPTION 'Registro de auditoría con caracteres de control' USING ERRCODE = '22023';
  END IF;
  INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (quirsola_interno.usuario_token(), btrim(p_modulo), p_accion, p_documento_ref, p_detalle);
END
$$;
