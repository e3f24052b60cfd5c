-- Submission keys: a page makes a key when a form is filled and sends it with every submission of
-- that form, so a double press, a retry after a lost answer or a second tab's resend is applied
-- once and the repeat gets the first one's answer.
--
-- A write function that receives a key calls envio_previo first, inside its own transaction: it
-- waits for any other call with the same key (a transaction-scoped advisory lock on the key) and
-- then looks for the answer already stored under it. Without one, the function does its work and
-- envio_guardar stores the answer in the same transaction, so the key is taken exactly when the
-- write is committed.
--
-- The answers live in the audit trail (bd_auditoria: modulo 'ENVÍO', accion the function's name,
-- documento_ref the key, detalle_cambio the answer as JSON): every write already leaves a trace
-- there, and no business table needs a column for it.

CREATE SCHEMA IF NOT EXISTS quirsola_interno;

CREATE INDEX IF NOT EXISTS bd_auditoria_envio_idx ON bd_auditoria (documento_ref) WHERE modulo = 'ENVÍO';

-- The answer stored under the key by an earlier call of the function, marked as a repeat; null
-- when there is none (the caller then holds the key's lock until its transaction ends).
CREATE OR REPLACE FUNCTION quirsola_interno.envio_previo(p_funcion text, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_respuesta text;
BEGIN
  PERFORM pg_advisory_xact_lock(hashtextextended('envío ' || p_funcion || ' ' || p_clave, 0));
  SELECT a.detalle_cambio INTO v_respuesta
    FROM bd_auditoria a
   WHERE a.modulo = 'ENVÍO' AND a.documento_ref = p_clave AND a.accion = p_funcion
   ORDER BY a.id
   LIMIT 1;
  IF v_respuesta IS NULL THEN
    RETURN NULL;
  END IF;
  RETURN v_respuesta::jsonb || jsonb_build_object('envio_repetido', true);
END
$$;

-- Stores the answer of the first call under its key and hands it back unchanged.
CREATE OR REPLACE FUNCTION quirsola_interno.envio_guardar(p_funcion text, p_clave text, p_respuesta jsonb,
                                                          p_usuario text DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
  INSERT INTO bd_auditoria (fecha_hora, usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'), p_usuario, 'ENVÍO', p_funcion,
          p_clave, p_respuesta::text);
  RETURN p_respuesta;
END
$$;
