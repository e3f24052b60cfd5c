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
-- Any PC may also take back a claim whose rows prove its send never left (p_vencido): its start is
-- recorded, the mark of its first byte is not, and the start is older than the bound a send has to
-- mark its first byte in (quirsola_marcar_primer_byte_guia refuses the mark after 20 s), on this
-- clock. Only a claim newer than the latest restore found (its generation above that restore's):
-- one the copy already held may have marked its first byte after the copy was taken, and the mark
-- went with the restore.
--
-- Every row must carry the claim, without ticket and still PENDIENTE CDR; the rows go back to the
-- states they had before the claim (estado_sunat and cdr_mensaje kept in the claim) without the
-- stored despatch JSON. The answer says whether the claim was taken back: liberada false when the
-- rows no longer carry that claim as the caller asked (another claim, a ticket, a send begun).
-- A release writes its audit row (RECLAMO LIBERADO, the token's user, the record before and after).

-- The begun claim of these rows proves its send never left: started at p_ahora minus 20 s or
-- before, its first byte never marked, and its generation above p_hasta (the latest restore).
CREATE OR REPLACE FUNCTION quirsola_interno.reclamo_vencido_sin_marca(p_detalle jsonb, p_ahora bigint, p_hasta bigint)
RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT coalesce(e ->> 'envio_iniciado_en', '') ~ '^[0-9]{1,12}$'
     AND p_ahora - (e ->> 'envio_iniciado_en')::bigint >= 20
     AND coalesce(jsonb_typeof(e -> 'primer_byte_en'), 'null') = 'null'
     AND coalesce(e ->> 'generacion_reclamo', '') ~ '^[0-9]{1,18}$'
     AND (e ->> 'generacion_reclamo')::bigint > p_hasta
    FROM (SELECT quirsola_detalle_objeto_v48(p_detalle) -> 'sunat_envio' AS e) x;
$$;

DROP FUNCTION IF EXISTS quirsola_liberar_reclamo_guia(text, text, boolean, text);
DROP FUNCTION IF EXISTS quirsola_liberar_reclamo_guia(text, text, boolean, text, boolean);
CREATE OR REPLACE FUNCTION quirsola_liberar_reclamo_guia(p_nro text, p_reclamo text, p_no_salio boolean DEFAULT false,
                                                        p_motivo text DEFAULT '', p_sin_marca boolean DEFAULT false,
                                                        p_vencido boolean DEFAULT false)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_nro      text := upper(btrim(coalesce(p_nro, '')));
  v_no_salio boolean := coalesce(p_no_salio, false);
  v_sin_marca boolean := coalesce(p_sin_marca, false);
  v_vencido  boolean := coalesce(p_vencido, false);
  v_ahora    bigint;
  v_hasta    bigint;
  v_filas    integer;
  v_nuestras integer;
  v_hechas   integer;
  v_nota     jsonb;
  v_texto    text;
  v_antes    jsonb;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF btrim(coalesce(p_reclamo, '')) = '' THEN
    RAISE EXCEPTION 'Reclamo de envío sin identidad';
  END IF;
  PERFORM 1 FROM bd_guias WHERE nro_guia = v_nro ORDER BY id FOR UPDATE;
  -- After the locks: a mark committed while this waited is seen.
  v_ahora := floor(extract(epoch FROM clock_timestamp()))::bigint;
  v_hasta := (SELECT coalesce(max(hasta), 0) FROM quirsola_interno.restauraciones_envio);
  IF v_vencido THEN
    -- What the rows prove is a send that never left: recorded as such.
    v_no_salio := false;
    v_sin_marca := false;
  END IF;
  SELECT count(*),
         count(*) FILTER (WHERE upper(btrim(coalesce(estado_sunat, ''))) = 'PENDIENTE CDR'
                            AND btrim(coalesce(ticket_sunat, '')) = ''
                            AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo
                            AND (v_no_salio
                                 OR jsonb_typeof(quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                                 -> 'envio_iniciado_en') = 'null'
                                 OR (v_vencido AND quirsola_interno.reclamo_vencido_sin_marca(detalle_json, v_ahora, v_hasta)))
                            AND NOT (v_sin_marca
                                     AND coalesce(jsonb_typeof(quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                                               -> 'primer_byte_en'), 'null') <> 'null'))
    INTO v_filas, v_nuestras
    FROM bd_guias WHERE nro_guia = v_nro;
  -- The program that held the claim knows its request never left, and meanwhile another PC
  -- recorded a BAJA of the guide (its send was uncertain then): SUNAT never had the guide, so the
  -- record is made true. The guide stays annulled with the balances the BAJA gave back, as an
  -- internal annulment, with a note of why.
  IF v_no_salio AND v_filas > 0 AND v_filas = (
       SELECT count(*) FROM bd_guias
        WHERE nro_guia = v_nro
          AND upper(btrim(coalesce(estado_sunat, ''))) = 'BAJA CONFIRMADA SOL'
          AND btrim(coalesce(ticket_sunat, '')) = ''
          AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo) THEN
    v_texto := 'Esta guía nunca llegó a SUNAT (' || left(coalesce(p_motivo, ''), 300) || '): la baja registrada no '
               'corresponde y queda anulada internamente, con el saldo de la OC ya restituido. Si anuló un documento '
               'en SUNAT SOL por ella, verifíquelo allí.';
    UPDATE bd_guias
       SET estado = 'ANULADA INTERNA',
           estado_sunat = 'NO ENVIADA (ANULADA)',
           cdr_mensaje = v_texto,
           detalle_json = quirsola_detalle_objeto_v48(detalle_json)
                          || jsonb_build_object('sunat_envio_no_salio',
                                                jsonb_build_object('reclamo', p_reclamo,
                                                                   'motivo', left(coalesce(p_motivo, ''), 500),
                                                                   'en', v_ahora))
     WHERE nro_guia = v_nro;
    INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
    SELECT to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'), coalesce(u.usuario, ''),
           coalesce(u.nombre_completo, ''), 'GUÍAS GRE', 'BAJA SIN ENVÍO', v_nro, v_texto
      FROM (SELECT quirsola_interno.usuario_token() AS usuario) t
      LEFT JOIN bd_usuarios u ON u.usuario = t.usuario;
    RETURN jsonb_build_object('ok', true, 'liberada', false, 'baja_corregida', true, 'nota', v_texto);
  END IF;
  IF v_filas = 0 OR v_nuestras <> v_filas THEN
    RETURN jsonb_build_object('ok', true, 'liberada', false);
  END IF;
  v_nota := CASE WHEN v_no_salio OR v_vencido
                 THEN jsonb_build_object('sunat_envio_no_salio',
                                         jsonb_build_object('reclamo', p_reclamo,
                                                            'motivo', left(coalesce(p_motivo, ''), 500),
                                                            'en', floor(extract(epoch FROM clock_timestamp()))::bigint))
                 ELSE '{}'::jsonb END;
  v_antes := (SELECT jsonb_build_object('estado_sunat', g.estado_sunat, 'cdr_mensaje', g.cdr_mensaje)
                FROM bd_guias g WHERE g.nro_guia = v_nro ORDER BY g.id LIMIT 1);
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
          OR jsonb_typeof(quirsola_detalle_objeto_v48(g.detalle_json) -> 'sunat_envio' -> 'envio_iniciado_en') = 'null'
          OR (v_vencido AND quirsola_interno.reclamo_vencido_sin_marca(g.detalle_json, v_ahora, v_hasta)))
     AND NOT (v_sin_marca
              AND coalesce(jsonb_typeof(quirsola_detalle_objeto_v48(g.detalle_json) -> 'sunat_envio' -> 'primer_byte_en'),
                           'null') <> 'null');
  GET DIAGNOSTICS v_hechas = ROW_COUNT;
  IF v_hechas <> v_filas THEN
    RAISE EXCEPTION 'Liberación incompleta de la guía %; no se cambió nada', v_nro;
  END IF;
  -- The send record moved back: its audit row, the token's user, with the record before and after.
  PERFORM quirsola_interno.auditar_cambio('GUÍAS GRE', 'RECLAMO LIBERADO', v_nro, v_antes,
                                          (SELECT jsonb_build_object('estado_sunat', g.estado_sunat, 'cdr_mensaje', g.cdr_mensaje)
                                             FROM bd_guias g WHERE g.nro_guia = v_nro ORDER BY g.id LIMIT 1));
  RETURN jsonb_build_object('ok', true, 'liberada', true, 'filas', v_hechas);
END
$$;
