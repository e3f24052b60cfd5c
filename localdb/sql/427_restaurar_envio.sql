-- Putting back in a guide's rows a send that a PC began and the database no longer shows.
--
-- A database restored from a copy older than a send shows the guide unsent (or claimed, its send
-- not begun) while the PC that sent it knows its send began and never learned its outcome: the
-- guide may be at SUNAT. That PC writes the start back, so that no PC sends it again, nor annuls
-- internally a guide that may have been received, and a ticket ("Ticket manual") or a BAJA moves
-- it on, as for any send whose answer was lost.
--
-- One compare-and-set under the rows' locks: every row must be the guide the PC names (the same
-- row ids) and either sendable (internal, no ticket, no stored despatch JSON, no claim) or carry
-- claim p_reclamo without ticket and with its start, or the mark of its first byte, not recorded.
-- The rows then carry that claim with its start and its first byte recorded now, on the database's
-- clock; the claim's age counts from now, so a
-- program still inside its own send (it cannot be: its start was refused or is older) is not cut.

CREATE OR REPLACE FUNCTION quirsola_restaurar_envio_guia(p_nro text, p_reclamo text, p_pc text, p_ids text,
                                                        p_nota text DEFAULT '')
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_nro       text := upper(btrim(coalesce(p_nro, '')));
  v_filas     integer;
  v_enviables integer;
  v_nuestras  integer;
  v_ids       text;
  v_hechas    integer;
  v_en        bigint;
  v_gen       bigint;
  v_primera   bd_guias%ROWTYPE;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF btrim(coalesce(p_reclamo, '')) = '' THEN
    RAISE EXCEPTION 'Reclamo de envío sin identidad';
  END IF;
  PERFORM 1 FROM bd_guias WHERE nro_guia = v_nro ORDER BY id FOR UPDATE;
  SELECT count(*),
         count(*) FILTER (WHERE quirsola_guia_fila_enviable_v48(estado, estado_sunat, ticket_sunat, detalle_json)
                            AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' IS NULL),
         count(*) FILTER (WHERE upper(coalesce(estado, '')) IN ('REGISTRADA INTERNA', 'INTERNA')
                            AND upper(btrim(coalesce(estado_sunat, ''))) = 'PENDIENTE CDR'
                            AND btrim(coalesce(ticket_sunat, '')) = ''
                            AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo
                            AND (jsonb_typeof(quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                              -> 'envio_iniciado_en') = 'null'
                                 OR coalesce(jsonb_typeof(quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                                          -> 'primer_byte_en'), 'null') = 'null')),
         string_agg(id::text, ',' ORDER BY id)
    INTO v_filas, v_enviables, v_nuestras, v_ids
    FROM bd_guias WHERE nro_guia = v_nro;
  IF v_filas = 0 OR v_ids IS DISTINCT FROM btrim(coalesce(p_ids, ''))
     OR (v_enviables <> v_filas AND v_nuestras <> v_filas) THEN
    RETURN jsonb_build_object('ok', true, 'restaurada', false);
  END IF;
  SELECT * INTO v_primera FROM bd_guias WHERE nro_guia = v_nro ORDER BY id LIMIT 1;
  IF v_enviables = v_filas THEN
    -- The claim as the send made it; quirsola_reclamo_envio_a_tiempo stamps it with this
    -- statement's time and its start not recorded.
    UPDATE bd_guias
       SET estado_sunat = 'PENDIENTE CDR',
           cdr_mensaje = left(coalesce(p_nota, ''), 500),
           detalle_json = jsonb_set(quirsola_detalle_objeto_v48(detalle_json), '{sunat_envio}',
                                    jsonb_build_object('id', p_reclamo,
                                                       'pc', coalesce(p_pc, ''),
                                                       'reclamado_en', NULL,
                                                       'envio_iniciado_en', NULL,
                                                       'restaurado', true,
                                                       'estado_sunat_anterior', v_primera.estado_sunat,
                                                       'cdr_mensaje_anterior', v_primera.cdr_mensaje))
     WHERE nro_guia = v_nro;
  END IF;
  v_en := floor(extract(epoch FROM clock_timestamp()))::bigint;
  v_gen := quirsola_interno.nueva_generacion_envio();
  -- The first byte is put back with the start: the PC only writes back a send that may have left,
  -- and rows begun without that mark would read as a send that surely never left.
  UPDATE bd_guias
     SET detalle_json = jsonb_set(quirsola_detalle_objeto_v48(detalle_json), '{sunat_envio}',
                                  (quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio')
                                  || jsonb_build_object('envio_iniciado_en', v_en, 'primer_byte_en', v_en,
                                                        'generacion', v_gen))
   WHERE nro_guia = v_nro
     AND upper(btrim(coalesce(estado_sunat, ''))) = 'PENDIENTE CDR'
     AND btrim(coalesce(ticket_sunat, '')) = ''
     AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo;
  GET DIAGNOSTICS v_hechas = ROW_COUNT;
  IF v_hechas <> v_filas THEN
    RAISE EXCEPTION 'Registro incompleto del envío de la guía %; no se cambió nada', v_nro;
  END IF;
  RETURN jsonb_build_object('ok', true, 'restaurada', true, 'envio_iniciado_en', v_en, 'generacion', v_gen);
END
$$;
