-- The guide safety gate's conditional update: the program changes a guide's send state only from
-- the state it read, on the rows it read, so of two programs that read the same state one wins
-- and the other learns its rows moved on. The update is the database's: the rows p_ids of guide
-- p_nro whose estado_sunat, estado and ticket_sunat are still those of p_esperado are locked in
-- id order and given p_cambios; the answer names the rows changed ({ids}), and the program
-- compares them with the rows it read.
--
-- A send's record moves only through its own steps, each judged on the row as stored:
--   - the claim (estado_sunat "PENDIENTE CDR", with the despatch JSON and the claim's identity in
--     detalle_json, keeping the rest of the detail, and a note) only on a sendable row;
--   - the ticket of its send only on a claimed row without one, in a call of its own (with a note
--     at most: no state and no CDR change with it); a ticket once stored is never emptied or
--     replaced;
--   - the service's refusal at the send (code and message, and "RECHAZADA AL ENVIAR" unless the
--     service says SUNAT already holds the guide) only on a claimed row without ticket;
--   - SUNAT's verdict ("ACEPTADA SUNAT" with CDR code 0, "RECHAZADA SUNAT" with any other) with
--     its CDR only on a row whose ticket was stored before this call, never in the call that
--     supplies it.
-- An acceptance is never replaced, nor a rejection but by the acceptance a later CDR of its own
-- ticket brings (a CDR of code 0), and an annulled guide is not moved here at all; the CDR's code and
-- message change only with these steps. A change outside them is refused and changes nothing:
-- putting a guide back to sendable is the work of the functions that check why (a claim released,
-- a guide restored). Every call that changes the rows writes one audit row of the step, its user
-- the token's, with the send record before and after.

CREATE OR REPLACE FUNCTION quirsola_guia_compuerta(p_nro text, p_ids bigint[], p_esperado jsonb, p_cambios jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_cambios  jsonb := coalesce(p_cambios, '{}'::jsonb);
  v_esperado jsonb := coalesce(p_esperado, '{}'::jsonb);
  v_fila     bd_guias%ROWTYPE;
  v_sunat    text;
  v_nueva    text;
  v_ticket   text;
  v_nuevo_t  text;
  v_codigo   text;
  v_cdr      boolean;
  v_paso     text;
  v_pasos    text[] := '{}';
  v_antes    jsonb;
  v_despues  jsonb;
  v_claim    text[] := ARRAY['sunat_payload', 'sunat_payload_guardado_en', 'sunat_envio'];
  v_registro text[] := ARRAY['estado', 'estado_sunat', 'ticket_sunat', 'cdr_codigo', 'cdr_mensaje'];
  v_ids      bigint[] := '{}';
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF jsonb_typeof(v_cambios) <> 'object' OR v_cambios = '{}'::jsonb OR jsonb_typeof(v_esperado) <> 'object'
     OR EXISTS (SELECT 1 FROM jsonb_object_keys(v_cambios) k
                 WHERE k NOT IN ('detalle_json', 'estado_sunat', 'estado', 'ticket_sunat', 'cdr_codigo', 'cdr_mensaje'))
     OR EXISTS (SELECT 1 FROM jsonb_each(v_cambios - 'detalle_json') e WHERE jsonb_typeof(e.value) NOT IN ('string', 'null'))
     OR EXISTS (SELECT 1 FROM jsonb_each_text(v_cambios - 'detalle_json') e WHERE length(e.value) > 2000)
     OR (v_cambios ? 'detalle_json' AND jsonb_typeof(v_cambios -> 'detalle_json') <> 'object') THEN
    RAISE EXCEPTION 'Cambios de la guía % inválidos', p_nro USING ERRCODE = '22023';
  END IF;

  FOR v_fila IN
    SELECT * FROM bd_guias g
     WHERE g.nro_guia = p_nro AND g.id = ANY (coalesce(p_ids, '{}'))
       AND g.estado_sunat IS NOT DISTINCT FROM v_esperado ->> 'estado_sunat'
       AND g.estado IS NOT DISTINCT FROM v_esperado ->> 'estado'
       AND g.ticket_sunat IS NOT DISTINCT FROM v_esperado ->> 'ticket_sunat'
     ORDER BY g.id
       FOR UPDATE
  LOOP
    v_sunat := upper(btrim(coalesce(v_fila.estado_sunat, '')));
    v_nueva := CASE WHEN v_cambios ? 'estado_sunat' THEN upper(btrim(coalesce(v_cambios ->> 'estado_sunat', ''))) ELSE v_sunat END;
    v_ticket := btrim(coalesce(v_fila.ticket_sunat, ''));
    v_nuevo_t := CASE WHEN v_cambios ? 'ticket_sunat' THEN btrim(coalesce(v_cambios ->> 'ticket_sunat', '')) ELSE v_ticket END;
    v_codigo := CASE WHEN v_cambios ? 'cdr_codigo' THEN btrim(coalesce(v_cambios ->> 'cdr_codigo', '')) ELSE '' END;
    v_cdr := (v_cambios ? 'cdr_codigo' AND v_cambios ->> 'cdr_codigo' IS DISTINCT FROM v_fila.cdr_codigo)
             OR (v_cambios ? 'cdr_mensaje' AND v_cambios ->> 'cdr_mensaje' IS DISTINCT FROM v_fila.cdr_mensaje);
    IF v_ticket <> '' AND v_nuevo_t <> v_ticket THEN
      RAISE EXCEPTION 'La guía % ya tiene el ticket %; no se reemplaza', p_nro, v_ticket USING ERRCODE = '55000';
    END IF;
    IF v_sunat = 'ACEPTADA SUNAT' AND (v_nueva <> v_sunat OR v_cdr
         OR (v_cambios ? 'estado' AND v_cambios ->> 'estado' IS DISTINCT FROM v_fila.estado) OR v_cambios ? 'detalle_json') THEN
      RAISE EXCEPTION 'La guía % ya fue aceptada por SUNAT; no se cambia su estado', p_nro USING ERRCODE = '55000';
    END IF;
    -- A rejection gives way only to the acceptance a later CDR of its own ticket brings.
    IF v_sunat = 'RECHAZADA SUNAT' AND (v_nueva NOT IN ('RECHAZADA SUNAT', 'ACEPTADA SUNAT')
         OR (v_nueva = v_sunat AND (v_cdr OR v_cambios ? 'detalle_json'
                                    OR (v_cambios ? 'estado' AND v_cambios ->> 'estado' IS DISTINCT FROM v_fila.estado)))) THEN
      RAISE EXCEPTION 'La guía % ya tiene el veredicto de SUNAT; no se reemplaza', p_nro USING ERRCODE = '55000';
    END IF;
    IF (position('ANULAD' IN upper(coalesce(v_fila.estado, ''))) > 0 OR position('ANULAD' IN v_sunat) > 0)
       AND (v_nueva <> v_sunat OR v_cdr OR v_nuevo_t <> v_ticket OR v_cambios ? 'detalle_json'
            OR (v_cambios ? 'estado' AND v_cambios ->> 'estado' IS DISTINCT FROM v_fila.estado)) THEN
      RAISE EXCEPTION 'La guía % está anulada; su envío no cambia', p_nro USING ERRCODE = '55000';
    END IF;

    -- The step this change is, on the row as stored.
    v_paso := CASE
      WHEN v_nueva <> v_sunat AND v_nueva = 'PENDIENTE CDR'
           AND quirsola_guia_fila_enviable_v48(v_fila.estado, v_fila.estado_sunat, v_fila.ticket_sunat, v_fila.detalle_json)
           AND v_nuevo_t = '' AND NOT (v_cambios ? 'cdr_codigo' AND v_cambios ->> 'cdr_codigo' IS DISTINCT FROM v_fila.cdr_codigo)
        THEN 'RECLAMO DE ENVÍO'
      WHEN v_nueva <> v_sunat AND v_nueva = 'RECHAZADA AL ENVIAR' AND v_sunat = 'PENDIENTE CDR' AND v_nuevo_t = ''
           AND v_codigo <> ''
        THEN 'RECHAZO AL ENVIAR'
      WHEN v_nueva <> v_sunat AND v_nueva IN ('ACEPTADA SUNAT', 'RECHAZADA SUNAT') AND v_ticket <> '' AND v_codigo <> '' AND (v_codigo = '0') = (v_nueva = 'ACEPTADA SUNAT')
           AND v_cambios ? 'cdr_mensaje'
        THEN 'RECUPERACIÓN CDR'
      WHEN v_nueva = v_sunat AND v_sunat = 'PENDIENTE CDR' AND v_ticket = '' AND v_nuevo_t <> ''
           AND NOT (v_cambios ? 'cdr_codigo' AND v_cambios ->> 'cdr_codigo' IS DISTINCT FROM v_fila.cdr_codigo)
        THEN 'TICKET REGISTRADO'
      WHEN v_nueva = v_sunat AND v_sunat = 'PENDIENTE CDR' AND v_ticket = '' AND v_nuevo_t = '' AND v_codigo <> ''
        THEN 'RESPUESTA SIN TICKET'
      WHEN v_nueva = v_sunat AND NOT v_cdr AND v_nuevo_t = v_ticket
        THEN ''
      END;
    IF v_paso IS NULL AND v_nueva <> v_sunat THEN
      RAISE EXCEPTION 'La guía % no pasa de % a %', p_nro, coalesce(nullif(v_sunat, ''), 'sin estado SUNAT'),
                      coalesce(nullif(v_nueva, ''), 'sin estado SUNAT') USING ERRCODE = '55000';
    END IF;
    IF v_paso IS NULL AND v_nuevo_t <> v_ticket THEN
      RAISE EXCEPTION 'La guía % no recibe el ticket así: solo el de su envío, solo en su llamada', p_nro USING ERRCODE = '55000';
    END IF;
    IF v_paso IS NULL THEN
      RAISE EXCEPTION 'El CDR de la guía % solo cambia con la respuesta de SUNAT a su envío', p_nro USING ERRCODE = '55000';
    END IF;
    IF v_cambios ? 'estado' AND v_cambios ->> 'estado' IS DISTINCT FROM v_fila.estado
       AND NOT (v_cambios ->> 'estado' = 'ACEPTADA SUNAT' AND v_paso = 'RECUPERACIÓN CDR' AND v_nueva = 'ACEPTADA SUNAT') THEN
      RAISE EXCEPTION 'La guía % no cambia de estado así', p_nro USING ERRCODE = '55000';
    END IF;
    IF v_cambios ? 'detalle_json' AND NOT (
         v_paso = 'RECLAMO DE ENVÍO'
         AND jsonb_typeof(v_cambios -> 'detalle_json' -> 'sunat_payload') = 'object'
         AND (v_cambios -> 'detalle_json') - v_claim = quirsola_detalle_objeto_v48(v_fila.detalle_json) - v_claim) THEN
      RAISE EXCEPTION 'El detalle de la guía % solo cambia al reclamar su envío', p_nro USING ERRCODE = '55000';
    END IF;
    IF v_paso <> '' AND NOT v_paso = ANY (v_pasos) THEN
      v_pasos := v_pasos || v_paso;
    END IF;
    IF v_antes IS NULL THEN
      v_antes := (SELECT jsonb_object_agg(k, to_jsonb(v_fila) -> k) FROM unnest(v_registro) k);
    END IF;
    v_ids := v_ids || v_fila.id;
  END LOOP;

  UPDATE bd_guias g
     SET detalle_json = CASE WHEN v_cambios ? 'detalle_json' THEN v_cambios -> 'detalle_json' ELSE g.detalle_json END,
         estado_sunat = CASE WHEN v_cambios ? 'estado_sunat' THEN v_cambios ->> 'estado_sunat' ELSE g.estado_sunat END,
         estado = CASE WHEN v_cambios ? 'estado' THEN v_cambios ->> 'estado' ELSE g.estado END,
         ticket_sunat = CASE WHEN v_cambios ? 'ticket_sunat' THEN v_cambios ->> 'ticket_sunat' ELSE g.ticket_sunat END,
         cdr_codigo = CASE WHEN v_cambios ? 'cdr_codigo' THEN v_cambios ->> 'cdr_codigo' ELSE g.cdr_codigo END,
         cdr_mensaje = CASE WHEN v_cambios ? 'cdr_mensaje' THEN v_cambios ->> 'cdr_mensaje' ELSE g.cdr_mensaje END
   WHERE g.id = ANY (v_ids);

  -- One audit row of the step for the guide (its rows move together), with the record as it was
  -- and as it is now.
  IF cardinality(v_pasos) > 0 THEN
    SELECT jsonb_object_agg(k, to_jsonb(g) -> k) INTO v_despues
      FROM bd_guias g, unnest(v_registro) k WHERE g.id = v_ids[1];
    PERFORM quirsola_interno.auditar_cambio('GUÍAS GRE', array_to_string(v_pasos, ' / '), p_nro, v_antes, v_despues);
  END IF;
  RETURN jsonb_build_object('ids', to_jsonb(v_ids));
END
$$;
