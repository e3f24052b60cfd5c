-- Regularisation of a registered guide in one transaction: internal annulment of a guide never
-- sent (ANULAR_INTERNA), a fiscal cancellation already made by hand on SUNAT's portal (BAJA), or
-- the physical return of part of an accepted guide's item (DEVOLUCION).
--
-- The guide's rows and then the order lines they touch are locked in id order. The send claim of
-- the program is a conditional update of the same guide rows, so it waits for this transaction
-- and then finds them annulled; an annulment that comes second finds them claimed and refuses.
-- An annulment therefore re-checks, under the locks, that every row is still in the sendable state
-- (internal, no ticket, no stored despatch JSON), was refused by the service at its send, or is
-- claimed by a send that the rows show never began. While a begun send is younger than the longest
-- send neither annulment is made: the send may be accepted. BAJA is only for a guide the rows show
-- may have reached SUNAT.
--
-- Giving balance back restores saldo_pendiente_despacho and lowers cant_despachada by the same
-- amount (the reverse of quirsola_crear_guia), so the order line reads as if that quantity had
-- never left; only the part of the quantity that lay beyond the ordered amount is not added to the
-- balance: registration closes the balance at zero when it grants its small margin, so that part
-- never came out of it, and giving it back would grant the margin again at every register-and-annul
-- cycle. Quantities already given back by returns of an item are not given back twice.
--
-- The order line given back to is the one that carries the balance now: after a MOD, the live
-- version's line that took over the guide's line (quirsola_interno.linea_vigente); the replaced
-- line no longer counts for anything.

-- detalle_json as an object: rows of older databases may hold it as JSON text.
CREATE OR REPLACE FUNCTION quirsola_detalle_objeto_v48(p jsonb)
RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v jsonb;
BEGIN
  IF p IS NULL THEN RETURN '{}'::jsonb; END IF;
  IF jsonb_typeof(p) = 'object' THEN RETURN p; END IF;
  IF jsonb_typeof(p) = 'string' THEN
    BEGIN
      v := (p #>> '{}')::jsonb;
    EXCEPTION WHEN others THEN
      RETURN '{}'::jsonb;
    END;
    IF jsonb_typeof(v) = 'object' THEN RETURN v; END IF;
  END IF;
  RETURN '{}'::jsonb;
END
$$;

-- The sendable state of the guide safety gate, for one row.
CREATE OR REPLACE FUNCTION quirsola_guia_fila_enviable_v48(p_estado text, p_estado_sunat text, p_ticket text,
                                                          p_detalle jsonb)
RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT upper(coalesce(p_estado, '')) IN ('REGISTRADA INTERNA', 'INTERNA')
     AND (btrim(coalesce(p_estado_sunat, '')) = ''
          OR upper(p_estado_sunat) IN ('INTERNA', 'NO ENVIADA', 'NO ENVIADO', 'PENDIENTE ENVIO', 'PENDIENTE ENVÍO',
                                       'REGISTRADA INTERNA'))
     AND btrim(coalesce(p_ticket, '')) = ''
     AND (quirsola_detalle_objeto_v48(p_detalle) -> 'sunat_payload' IS NULL
          OR quirsola_detalle_objeto_v48(p_detalle) -> 'sunat_payload' IN ('null'::jsonb, '{}'::jsonb, '""'::jsonb, '"{}"'::jsonb));
$$;

-- Refused by the service at its send (no ticket): SUNAT never took it, so it is annulled internally.
CREATE OR REPLACE FUNCTION quirsola_guia_fila_rechazada_envio_v48(p_estado text, p_estado_sunat text, p_ticket text)
RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT upper(coalesce(p_estado, '')) IN ('REGISTRADA INTERNA', 'INTERNA')
     AND upper(btrim(coalesce(p_estado_sunat, ''))) = 'RECHAZADA AL ENVIAR'
     AND btrim(coalesce(p_ticket, '')) = '';
$$;

-- Claimed by a program that may still be sending it: the claim (detalle_json.sunat_envio), or the
-- start of its send when later, is younger than the longest send. Both times are the database's
-- own (quirsola_reclamo_envio_a_tiempo, quirsola_iniciar_envio_guia), and so is the clock they are
-- measured against after the locks were taken. Claims written without a time are not in flight.
CREATE OR REPLACE FUNCTION quirsola_guia_fila_enviando_v48(p_estado_sunat text, p_detalle jsonb)
RETURNS boolean
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_en text := quirsola_detalle_objeto_v48(p_detalle) -> 'sunat_envio' ->> 'reclamado_en';
  v_inicio text := quirsola_detalle_objeto_v48(p_detalle) -> 'sunat_envio' ->> 'envio_iniciado_en';
  v_desde bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF upper(btrim(coalesce(p_estado_sunat, ''))) <> 'PENDIENTE CDR' OR v_en IS NULL OR v_en !~ '^[0-9]{1,12}$' THEN
    RETURN false;
  END IF;
  v_desde := v_en::bigint;
  IF v_inicio ~ '^[0-9]{1,12}$' THEN v_desde := greatest(v_desde, v_inicio::bigint); END IF;
  RETURN to_timestamp(v_desde) > clock_timestamp() - interval '120 seconds';
END
$$;

-- Claimed, and the rows show that the send of that claim never began (quirsola_iniciar_envio_guia
-- never ran for it): nothing of it reached the service, whatever the claim's age. Claims of older
-- programs, which do not record the start, are not taken for unsent.
CREATE OR REPLACE FUNCTION quirsola_guia_fila_reclamo_sin_inicio_v48(p_estado text, p_estado_sunat text, p_ticket text,
                                                                    p_detalle jsonb)
RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT upper(coalesce(p_estado, '')) IN ('REGISTRADA INTERNA', 'INTERNA')
     AND upper(btrim(coalesce(p_estado_sunat, ''))) = 'PENDIENTE CDR'
     AND btrim(coalesce(p_ticket, '')) = ''
     AND btrim(coalesce(quirsola_detalle_objeto_v48(p_detalle) -> 'sunat_envio' ->> 'id', '')) <> ''
     AND jsonb_typeof(quirsola_detalle_objeto_v48(p_detalle) -> 'sunat_envio' -> 'envio_iniciado_en') = 'null';
$$;

CREATE OR REPLACE FUNCTION quirsola_restituir_guia_v48(p_nro text, p_modo text, p_datos jsonb, p_usuario text,
                                                       p_nombre text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  c_tolerancia constant double precision := 1e-9;
  v_nro        text := upper(btrim(coalesce(p_nro, '')));
  v_modo       text := upper(btrim(coalesce(p_modo, '')));
  v_motivo     text;
  v_referencia text;
  v_lima       timestamp := timezone('America/Lima', now());
  v_fecha      text;
  v_filas      integer;
  v_estados    integer;
  v_primera    bd_guias%ROWTYPE;
  v_item       bd_guias%ROWTYPE;
  v_enviable   boolean;
  v_rechazada  boolean;
  v_enviando   boolean;
  v_sin_inicio boolean;
  v_aceptada   boolean;
  v_estado     text;
  v_estado_sunat text;
  v_reg        jsonb;
  v_guia_id    bigint;
  v_cantidad   double precision;
  v_devuelto   double precision;
  v_disponible double precision;
  v_emisor     text;
  v_reingreso  boolean;
  v_dev_id     bigint;
  v_mensaje    text;
  v_antes      jsonb;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  -- A regularisation repeated with its form's key gets the first one's answer and writes nothing.
  IF coalesce(p_datos ->> 'clave_envio', '') <> '' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_restituir_guia_v48', p_datos ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_restituir_guia_v48', p_datos ->> 'clave_envio',
                                                   quirsola_restituir_guia_v48(p_nro, p_modo, p_datos - 'clave_envio',
                                                                               p_usuario, p_nombre), p_usuario));
  END IF;
  IF v_modo NOT IN ('ANULAR_INTERNA', 'BAJA', 'DEVOLUCION') THEN
    RAISE EXCEPTION 'Operación no válida';
  END IF;
  IF p_datos IS NULL OR jsonb_typeof(p_datos) <> 'object' THEN
    RAISE EXCEPTION 'Datos de regularización inválidos';
  END IF;
  v_motivo := btrim(coalesce(p_datos ->> 'motivo', ''));
  v_referencia := btrim(coalesce(p_datos ->> 'referencia', ''));
  IF octet_length(v_motivo) < 3 THEN
    RAISE EXCEPTION 'Confirme la operación e indique el motivo';
  END IF;
  v_fecha := to_char(v_lima, 'DD/MM/YYYY');

  -- An annulment takes the guide's exit and its returns' entries out of the stock, which lowers it
  -- when the returns gave back more than the exit took (a direct dispatch takes nothing): the
  -- stock lock comes first, as for every write that lowers the stock, and the stock is judged
  -- after the write.
  PERFORM quirsola_interno.bloquear_existencias(ARRAY(SELECT codigo_producto FROM bd_guias WHERE nro_guia = v_nro));
  PERFORM 1 FROM bd_guias WHERE nro_guia = v_nro ORDER BY id FOR UPDATE;
  v_antes := quirsola_interno.existencias_de(ARRAY(SELECT codigo_producto FROM bd_guias WHERE nro_guia = v_nro));
  SELECT count(*), count(DISTINCT coalesce(estado, '') || chr(1) || coalesce(estado_sunat, ''))
    INTO v_filas, v_estados
    FROM bd_guias WHERE nro_guia = v_nro;
  IF v_filas = 0 THEN
    RAISE EXCEPTION 'Guía % no encontrada', v_nro;
  END IF;
  IF v_estados <> 1 THEN
    RAISE EXCEPTION 'Datos inconsistentes entre ítems de la guía %: estado', v_nro;
  END IF;
  -- The guide's lines and the lines of the live versions that carry their balance now.
  PERFORM quirsola_interno.bloquear_lineas_vigentes(
    ARRAY(SELECT bd_control_id FROM bd_guias WHERE nro_guia = v_nro AND bd_control_id IS NOT NULL));

  SELECT * INTO v_primera FROM bd_guias WHERE nro_guia = v_nro ORDER BY id LIMIT 1;
  IF position('ANULAD' IN upper(coalesce(v_primera.estado, ''))) > 0 THEN
    RAISE EXCEPTION 'La guía % ya está anulada', v_nro;
  END IF;
  IF upper(btrim(coalesce(v_primera.nro_oc_asociada, ''))) = 'PORTAL-SUNAT-EG07'
     OR EXISTS (SELECT 1 FROM bd_guias WHERE nro_guia = v_nro AND bd_control_id IS NULL) THEN
    RAISE EXCEPTION 'La guía % no tiene líneas de OC que restituir', v_nro;
  END IF;

  SELECT bool_and(quirsola_guia_fila_enviable_v48(estado, estado_sunat, ticket_sunat, detalle_json))
    INTO v_enviable
    FROM bd_guias WHERE nro_guia = v_nro;
  SELECT bool_and(quirsola_guia_fila_rechazada_envio_v48(estado, estado_sunat, ticket_sunat)),
         bool_or(quirsola_guia_fila_enviando_v48(estado_sunat, detalle_json)),
         bool_and(quirsola_guia_fila_reclamo_sin_inicio_v48(estado, estado_sunat, ticket_sunat, detalle_json))
    INTO v_rechazada, v_enviando, v_sin_inicio
    FROM bd_guias WHERE nro_guia = v_nro;
  v_aceptada := upper(btrim(coalesce(v_primera.estado_sunat, ''))) IN ('ACEPTADA', 'ACEPTADA SUNAT')
             OR (btrim(coalesce(v_primera.estado_sunat, '')) = '' AND upper(coalesce(v_primera.estado, '')) = 'ACEPTADA SUNAT');

  IF v_modo = 'DEVOLUCION' THEN
    IF NOT v_aceptada THEN
      RAISE EXCEPTION 'Solo una guía aceptada por SUNAT admite devolución física';
    END IF;
    IF jsonb_typeof(p_datos -> 'guia_id') IS DISTINCT FROM 'number'
       OR jsonb_typeof(p_datos -> 'cantidad') IS DISTINCT FROM 'number'
       OR jsonb_typeof(p_datos -> 'reingreso') IS DISTINCT FROM 'boolean' THEN
      RAISE EXCEPTION 'Complete ítem, cantidad, RUC emisor, guía de devolución y destino físico';
    END IF;
    v_guia_id := (p_datos ->> 'guia_id')::numeric::bigint;
    v_cantidad := (p_datos ->> 'cantidad')::double precision;
    v_emisor := btrim(coalesce(p_datos ->> 'emisor', ''));
    v_reingreso := (p_datos ->> 'reingreso')::boolean;
    IF v_cantidad <= 0 OR v_emisor !~ '^[0-9]{11}$' OR v_referencia = '' THEN
      RAISE EXCEPTION 'Complete ítem, cantidad, RUC emisor, guía de devolución y destino físico';
    END IF;
    PERFORM quirsola_interno.exigir_decimales(v_cantidad, 4, 'La cantidad devuelta');
    SELECT * INTO v_item FROM bd_guias WHERE nro_guia = v_nro AND id = v_guia_id;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'El ítem % no pertenece a la guía %', v_guia_id, v_nro;
    END IF;
    SELECT coalesce(sum(cantidad_devuelta), 0) INTO v_devuelto FROM bd_devoluciones WHERE guia_origen_id = v_item.id;
    v_disponible := greatest(coalesce(v_item.cantidad_despachada, 0) - v_devuelto, 0);
    IF v_cantidad > v_disponible + c_tolerancia THEN
      RAISE EXCEPTION 'La cantidad devuelta % supera el máximo a devolver % de %',
        v_cantidad, v_disponible, coalesce(v_item.codigo_producto, '');
    END IF;

    INSERT INTO bd_devoluciones (guia_origen_id, guia_devolucion, emisor_devolucion, cantidad_devuelta,
                                 reingreso_kardex, fecha, nro_oc, codigo_producto)
    VALUES (v_item.id, upper(v_referencia), v_emisor, v_cantidad, v_reingreso, v_fecha, v_item.nro_oc_asociada,
            v_item.codigo_producto)
    RETURNING id INTO v_dev_id;
    UPDATE bd_control
       SET saldo_pendiente_despacho = coalesce(saldo_pendiente_despacho, 0) + v_cantidad
                                      - CASE WHEN cant_pedida IS NULL THEN 0
                                             ELSE greatest(coalesce(cant_despachada, 0) - cant_pedida, 0)
                                                  - greatest(coalesce(cant_despachada, 0) - v_cantidad - cant_pedida, 0) END,
           cant_despachada = greatest(coalesce(cant_despachada, 0) - v_cantidad, 0)
     WHERE id = quirsola_interno.linea_vigente(v_item.bd_control_id);
    v_mensaje := format('Devolución registrada: %s de %s con la guía %s. Saldo de la OC restituido.',
                        v_cantidad, coalesce(v_item.codigo_producto, ''), upper(v_referencia));
    INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
    VALUES (to_char(v_lima, 'DD/MM/YYYY HH24:MI:SS'), coalesce(p_usuario, ''), coalesce(p_nombre, ''), 'GUÍAS GRE',
            'DEVOLUCION', v_nro,
            format('Ítem %s (%s) cantidad %s; guía de devolución %s emitida por %s; reingreso kardex %s; motivo: %s',
                   v_item.id, coalesce(v_item.codigo_producto, ''), v_cantidad, upper(v_referencia), v_emisor,
                   CASE WHEN v_reingreso THEN 'sí' ELSE 'no' END, v_motivo));
    RETURN jsonb_build_object('ok', true, 'message', v_mensaje, 'nro_guia', v_nro, 'devolucion_id', v_dev_id);
  END IF;

  -- A send in flight may still be accepted: neither annulment may give its balance back meanwhile.
  -- A claim whose send never began is not in flight: its start is a compare-and-set that finds
  -- the guide annulled and sends nothing.
  IF coalesce(v_enviando, false) AND NOT coalesce(v_sin_inicio, false) THEN
    RAISE EXCEPTION 'Envío a SUNAT en curso: espere y use Recuperar CDR / PDF.';
  END IF;
  IF v_modo = 'ANULAR_INTERNA' THEN
    IF NOT (coalesce(v_enviable, false) OR coalesce(v_rechazada, false) OR coalesce(v_sin_inicio, false)) THEN
      RAISE EXCEPTION 'Guía enviada o incierta: recupere el CDR y verifique SUNAT SOL. No se modificaron saldos.';
    END IF;
    v_estado := 'ANULADA INTERNA';
    v_estado_sunat := 'NO ENVIADA (ANULADA)';
    IF v_referencia = '' THEN v_referencia := 'ANULACIÓN INTERNA SIN ENVÍO'; END IF;
  ELSE
    IF coalesce(v_enviable, false) OR coalesce(v_rechazada, false) OR coalesce(v_sin_inicio, false) THEN
      RAISE EXCEPTION 'La guía % no fue enviada a SUNAT: use la anulación interna', v_nro;
    END IF;
    IF NOT upper(coalesce(v_primera.nro_oc_asociada, '')) LIKE 'OC-%' THEN
      RAISE EXCEPTION 'La guía % no tiene una OC asociada', v_nro;
    END IF;
    v_estado := 'ANULADA (BAJA SUNAT SOL)';
    v_estado_sunat := 'BAJA CONFIRMADA SOL';
  END IF;

  v_reg := jsonb_build_object('modo', v_modo, 'referencia', v_referencia, 'motivo', v_motivo,
                              'confirmar_ruc', btrim(coalesce(p_datos ->> 'confirmar_ruc', '')),
                              'usuario', coalesce(quirsola_interno.quien_actua(p_usuario), ''), 'nombre', coalesce(p_nombre, ''),
                              'fecha', to_char(v_lima, 'DD/MM/YYYY HH24:MI:SS'),
                              'estado_anterior', coalesce(v_primera.estado, ''),
                              'estado_sunat_anterior', coalesce(v_primera.estado_sunat, ''));

  -- What each order line gets back: the guide's quantities less what returns already gave back.
  UPDATE bd_control c
     SET saldo_pendiente_despacho = coalesce(c.saldo_pendiente_despacho, 0) + t.total
                                    - CASE WHEN c.cant_pedida IS NULL THEN 0
                                           ELSE greatest(coalesce(c.cant_despachada, 0) - c.cant_pedida, 0)
                                                - greatest(coalesce(c.cant_despachada, 0) - t.total - c.cant_pedida, 0) END,
         cant_despachada = greatest(coalesce(c.cant_despachada, 0) - t.total, 0)
    FROM (SELECT quirsola_interno.linea_vigente(g.bd_control_id) AS id,
                 sum(greatest(coalesce(g.cantidad_despachada, 0)
                              - coalesce((SELECT sum(d.cantidad_devuelta) FROM bd_devoluciones d
                                           WHERE d.guia_origen_id = g.id), 0), 0)) AS total
            FROM bd_guias g
           WHERE g.nro_guia = v_nro
           GROUP BY 1) t
   WHERE c.id = t.id;

  UPDATE bd_guias
     SET estado = v_estado,
         estado_sunat = v_estado_sunat,
         detalle_json = quirsola_detalle_objeto_v48(detalle_json) || jsonb_build_object('regularizacion_v48', v_reg)
   WHERE nro_guia = v_nro;

  PERFORM quirsola_interno.exigir_existencias(v_antes, 'La anulación de la guía ' || v_nro);

  v_mensaje := CASE WHEN v_modo = 'ANULAR_INTERNA'
                    THEN format('Guía %s anulada internamente. Saldo de la OC restituido; el correlativo se conserva.', v_nro)
                    -- Only a guide that reached a CDR has one to keep.
                    WHEN v_aceptada OR upper(btrim(coalesce(v_primera.estado_sunat, ''))) = 'RECHAZADA SUNAT' THEN format('Baja de la guía %s registrada. Saldo de la OC restituido; el CDR original se conserva.', v_nro)
                    ELSE format('Baja de la guía %s registrada. Saldo de la OC restituido; esta guía no tiene CDR en el sistema.', v_nro)
               END;
  INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(v_lima, 'DD/MM/YYYY HH24:MI:SS'), coalesce(p_usuario, ''), coalesce(p_nombre, ''), 'GUÍAS GRE',
          v_modo, v_nro, format('Referencia: %s; motivo: %s', v_referencia, v_motivo));
  RETURN jsonb_build_object('ok', true, 'message', v_mensaje, 'nro_guia', v_nro, 'filas', v_filas);
END
$$;
