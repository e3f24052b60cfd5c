-- Taking a guide's send claim back, decided once under the rows' locks.
--
-- Two programs (two PCs, or two programs that share one PC identity) may both think they may take
-- a claim back: the decision is a compare-and-set on what the caller saw, the claim id, and on the
-- send of that claim never having begun. A claim whose send began is taken back only by the program
-- that holds it and knows its request never left (no connection, TLS or DNS failure, the first byte
-- not written in time, the service refusing the credentials or the request rate): that program
-- says so with p_no_salio, and the rows keep a note of it. A program that learns it from the rows
-- alone (its own send begun, the first byte never marked in them) says so with p_sin_marca as
-- well: the release then also requires the rows to carry no mark of the first byte, so a mark
-- written meanwhile keeps the claim.
--
-- Every row must carry the claim, without ticket and still PENDIENTE CDR; the rows go back to the
-- states they had before the claim (estado_sunat and cdr_mensaje kept in the claim) without the
-- stored despatch JSON. The answer says whether the claim was taken back: liberada false when the
-- rows no longer carry that claim as the caller asked (another claim, a ticket, a send begun).

DROP FUNCTION IF EXISTS quirsola_liberar_reclamo_guia(text, text, boolean, text);
CREATE OR REPLACE FUNCTION quirsola_liberar_reclamo_guia(p_nro text, p_reclamo text, p_no_salio boolean DEFAULT false,
                                                        p_motivo text DEFAULT '', p_sin_marca boolean DEFAULT false)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_nro      text := upper(btrim(coalesce(p_nro, '')));
  v_no_salio boolean := coalesce(p_no_salio, false);
  v_sin_marca boolean := coalesce(p_sin_marca, false);
  v_filas    integer;
  v_nuestras integer;
  v_hechas   integer;
  v_nota     jsonb;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF btrim(coalesce(p_reclamo, '')) = '' THEN
    RAISE EXCEPTION 'Reclamo de envío sin identidad';
  END IF;
  PERFORM 1 FROM bd_guias WHERE nro_guia = v_nro ORDER BY id FOR UPDATE;
  SELECT count(*),
         count(*) FILTER (WHERE upper(btrim(coalesce(estado_sunat, ''))) = 'PENDIENTE CDR'
                            AND btrim(coalesce(ticket_sunat, '')) = ''
                            AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo
                            AND (v_no_salio
                                 OR jsonb_typeof(quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                                 -> 'envio_iniciado_en') = 'null')
                            AND NOT (v_sin_marca
                                     AND coalesce(jsonb_typeof(quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                                               -> 'primer_byte_en'), 'null') <> 'null'))
    INTO v_filas, v_nuestras
    FROM bd_guias WHERE nro_guia = v_nro;
  IF v_filas = 0 OR v_nuestras <> v_filas THEN
    RETURN jsonb_build_object('ok', true, 'liberada', false);
  END IF;
  v_nota := CASE WHEN v_no_salio
                 THEN jsonb_build_object('sunat_envio_no_salio',
                                         jsonb_build_object('reclamo', p_reclamo,
                                                            'motivo', left(coalesce(p_motivo, ''), 500),
                                                            'en', floor(extract(epoch FROM clock_timestamp()))::bigint))
                 ELSE '{}'::jsonb END;
  -- The same conditions again in the write itself: what is released is what was counted.
  UPDATE bd_guias g
     SET estado_sunat = quirsola_detalle_objeto_v48(g.detalle_json) -> 'sunat_envio' ->> 'estado_sunat_anterior',
         cdr_mensaje = quirsola_detalle_objeto_v48(g.detalle_json) -> 'sunat_envio' ->> 'cdr_mensaje_anterior',
         detalle_json = (quirsola_detalle_objeto_v48(g.detalle_json)
                         - 'sunat_payload' - 'sunat_payload_guardado_en' - 'sunat_envio') || v_nota
   WHERE g.nro_guia = v_nro
     AND upper(btrim(coalesce(g.estado_sunat, ''))) = 'PENDIENTE CDR'
     AND btrim(coalesce(g.ticket_sunat, '')) = ''
     AND quirsola_detalle_objeto_v48(g.detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo
     AND (v_no_salio
          OR jsonb_typeof(quirsola_detalle_objeto_v48(g.detalle_json) -> 'sunat_envio' -> 'envio_iniciado_en') = 'null')
     AND NOT (v_sin_marca
              AND coalesce(jsonb_typeof(quirsola_detalle_objeto_v48(g.detalle_json) -> 'sunat_envio' -> 'primer_byte_en'),
                           'null') <> 'null');
  GET DIAGNOSTICS v_hechas = ROW_COUNT;
  IF v_hechas <> v_filas THEN
    RAISE EXCEPTION 'Liberación incompleta de la guía %; no se cambió nada', v_nro;
  END IF;
  RETURN jsonb_build_object('ok', true, 'liberada', true, 'filas', v_hechas);
END
$$;
