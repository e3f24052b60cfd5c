-- Creation of a new order as one transaction: its number, its lines, the treasury commitment
-- that opens its ledger and its audit row, all or nothing.
--
-- The number is the next one of its type, year and series among every stored number (the same
-- rule as the program's preview: the base before any MOD marker, "-GG" for the GG series, at
-- least five digits), drawn under a transaction-level advisory lock per series, so two users
-- saving at once queue for the number instead of colliding on it; a crash at any point leaves
-- the whole order or nothing of it.
--
-- p_rows are the lines as the program builds them (their nro_oc is replaced by the number drawn
-- here); p_compromiso the commitment row (its nro_orden and observacion are set here);
-- p_auditoria {usuario, nombre_completo, detalle}. A refusal of the commitment is raised with
-- its own text so the program can name it; a refused audit row does not undo the order, as an
-- audit row the program writes itself never changes the outcome.

CREATE OR REPLACE FUNCTION quirsola_crear_orden(p_tipo text, p_gg boolean, p_anio integer, p_rows jsonb,
                                                p_compromiso jsonb, p_auditoria jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_tipo      text := CASE WHEN upper(btrim(coalesce(p_tipo, ''))) = 'OS' THEN 'OS' ELSE 'OC' END;
  v_gg        boolean := coalesce(p_gg, false);
  v_pre       text;
  v_sig       numeric;
  v_nro       text;
  v_ids       bigint[];
  v_pago      bigint;
  v_auditoria bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  -- A submission repeated with its form's key gets the first one's answer and writes nothing.
  IF coalesce(p_auditoria ->> 'clave_envio', '') <> '' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_crear_orden', p_auditoria ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_crear_orden', p_auditoria ->> 'clave_envio',
                                                   quirsola_crear_orden(p_tipo, p_gg, p_anio, p_rows, p_compromiso,
                                                                        p_auditoria - 'clave_envio'), p_auditoria ->> 'usuario'));
  END IF;
  IF p_anio IS NULL OR p_anio < 1 OR p_anio > 9999 THEN
    RAISE EXCEPTION 'Año de la orden inválido';
  END IF;
  IF p_rows IS NULL OR jsonb_typeof(p_rows) <> 'array' OR jsonb_array_length(p_rows) = 0 THEN
    RAISE EXCEPTION 'La orden no trae ítems';
  END IF;
  IF p_compromiso IS NULL OR jsonb_typeof(p_compromiso) <> 'object' THEN
    RAISE EXCEPTION 'Falta el compromiso de Tesorería de la orden';
  END IF;

  -- Quantities and prices the kardex and the books can hold.
  PERFORM quirsola_interno.exigir_decimales(r.cant_pedida, 4, 'La cantidad del ítem ' || coalesce(r.item_nro::text, '')),
          quirsola_interno.exigir_decimales(r.valor_unitario, 4, 'El precio del ítem ' || coalesce(r.item_nro::text, ''))
     FROM jsonb_populate_recordset(NULL::bd_control, p_rows) r;

  v_pre := v_tipo || '-' || lpad(p_anio::text, 4, '0') || '-';
  PERFORM pg_advisory_xact_lock(hashtext('quirsola_nro_orden:' || v_pre || CASE WHEN v_gg THEN 'GG' ELSE '' END));
  SELECT coalesce(max(resto::numeric), 0) + 1 INTO v_sig
    FROM (SELECT btrim(CASE WHEN right(r, 3) = '-GG' THEN left(r, -3) ELSE r END, E'- \t\r\n') AS resto
            FROM (SELECT substr(b, length(v_pre) + 1) AS r
                    FROM (SELECT quirsola_oc_base(nro_oc) AS b FROM bd_control
                           WHERE position(v_pre IN upper(coalesce(nro_oc, ''))) > 0) bases
                   WHERE left(b, length(v_pre)) = v_pre AND (right(b, 3) = '-GG') = v_gg) restos) numeros
   WHERE resto ~ '^[0-9]{1,18}$';
  v_nro := v_pre || CASE WHEN v_sig < 10000 THEN lpad(v_sig::text, 5, '0') ELSE v_sig::text END
                 || CASE WHEN v_gg THEN '-GG' ELSE '' END;

  WITH ins AS (
    INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proveedor_direccion, cliente_final,
                            cliente_final_ruc, cc_responsable, tipo_orden, sin_igv, no_kardex, proyecto,
                            centro_costo, cc_referencia, cod_prod, descripcion, um, cant_pedida, cant_despachada,
                            saldo_pendiente_despacho, contacto, cond_pago, lugar_entrega, lugar_entrega_ubigeo,
                            proveedor_ubigeo, observacion, moneda, garantia, tiempo_entrega, modelo_codigo,
                            valor_unitario, codigo_cot, total_pagado, saldo_pendiente_pago, estado_pago, descuento,
                            total_con_igv, telefono_cab, oferta_cotizacion, responsable, solicitante, telefono_pie)
    SELECT item_nro, v_nro, fecha, ruc, cliente, proveedor_direccion, cliente_final,
           cliente_final_ruc, cc_responsable, tipo_orden, sin_igv, no_kardex, proyecto,
           centro_costo, cc_referencia, cod_prod, descripcion, um, cant_pedida, cant_despachada,
           saldo_pendiente_despacho, contacto, cond_pago, lugar_entrega, lugar_entrega_ubigeo,
           proveedor_ubigeo, observacion, moneda, garantia, tiempo_entrega, modelo_codigo,
           valor_unitario, codigo_cot, total_pagado, quirsola_interno.total_centimos(saldo_pendiente_pago), estado_pago,
           descuento, quirsola_interno.total_centimos(total_con_igv), telefono_cab, oferta_cotizacion, responsable,
           solicitante, telefono_pie
      FROM jsonb_populate_recordset(NULL::bd_control, p_rows) ORDER BY item_nro
    RETURNING id
  )
  SELECT array_agg(id ORDER BY id) INTO v_ids FROM ins;

  BEGIN
    INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion,
                          observacion, tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor,
                          monto_retencion_detraccion, estado, usuario)
    SELECT fecha, v_nro, moneda, quirsola_interno.total_centimos(total_oc), monto_abonado,
           quirsola_interno.total_centimos(saldo_pendiente), nro_operacion,
           'GENERADO AUTOMÁTICAMENTE AL EMITIR ' || v_nro, tipo_movimiento, medio_pago, porcentaje_tributario,
           monto_neto_proveedor, monto_retencion_detraccion, estado, usuario
      FROM jsonb_populate_record(NULL::bd_pagos, p_compromiso)
    RETURNING id INTO v_pago;
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION 'Compromiso de Tesorería no registrado: %', SQLERRM;
  END;

  BEGIN
    INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
    VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'),
            coalesce(p_auditoria ->> 'usuario', ''), coalesce(p_auditoria ->> 'nombre_completo', ''),
            'ÓRDENES OC/OS', 'CREACIÓN', v_nro, coalesce(p_auditoria ->> 'detalle', ''))
    RETURNING id INTO v_auditoria;
  EXCEPTION WHEN OTHERS THEN
    v_auditoria := NULL;
  END;

  RETURN jsonb_build_object('nro', v_nro, 'ids', to_jsonb(v_ids), 'compromiso_id', v_pago,
                            'auditoria_id', v_auditoria);
END
$$;

-- Undoes a creation whose lines the program could not read back, so the user's retry does not
-- leave a second order: the lines and the commitment that one call stored, by their ids, in one
-- transaction. Only an order the caller created moments ago in that one call (its lines, its
-- commitment and its creation audit row written together, by the caller) and
-- that nothing else has touched since: no payment, reception, kardex movement, guide, return, MOD
-- or later audit row under its number. Anything else is refused and removes nothing, and the
-- order stays as stored. The audit rows stay: the withdrawal is recorded beside the creation, and
-- the creation's submission key is marked taken back so the retry with the same key creates the
-- order again.
CREATE OR REPLACE FUNCTION quirsola_retirar_orden_no_confirmada(p_nro text, p_ids bigint[], p_compromiso_id bigint,
                                                                p_auditoria_id bigint)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_usuario   text := quirsola_interno.usuario_token();
  v_nro       text := btrim(coalesce(p_nro, ''));
  v_ids       bigint[];
  v_creacion  bd_auditoria%ROWTYPE;
  v_lineas    integer;
  v_claves    text[];
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  SELECT array_agg(DISTINCT i ORDER BY i) INTO v_ids FROM unnest(p_ids) i WHERE i IS NOT NULL;
  IF v_nro = '' OR v_ids IS NULL OR p_compromiso_id IS NULL OR p_auditoria_id IS NULL THEN
    RAISE EXCEPTION 'La orden % no se retira: faltan sus filas', v_nro USING ERRCODE = '22023';
  END IF;
  -- Every line under the number, locked in id order as the payment and reception functions lock
  -- them, so nothing lands on the order while it is looked at.
  PERFORM 1 FROM bd_control WHERE upper(btrim(nro_oc)) = upper(v_nro) ORDER BY id FOR UPDATE;
  PERFORM 1 FROM bd_pagos WHERE nro_orden = v_nro ORDER BY id FOR UPDATE;

  SELECT * INTO v_creacion FROM bd_auditoria
   WHERE id = p_auditoria_id AND documento_ref = v_nro AND modulo = 'ÓRDENES OC/OS' AND accion = 'CREACIÓN';
  IF NOT FOUND OR v_usuario IS NULL OR v_creacion.usuario IS DISTINCT FROM v_usuario
     OR v_creacion.created_at < now() - interval '10 minutes' THEN
    RAISE EXCEPTION 'La orden % no se retira: no la creó este usuario en este guardado', v_nro USING ERRCODE = '42501';
  END IF;
  -- The lines and the commitment are the ones that call wrote (one transaction: one now()) and
  -- still as it wrote them: nothing dispatched, nothing paid, no other payment row.
  IF (SELECT array_agg(c.id ORDER BY c.id) FROM bd_control c WHERE upper(btrim(c.nro_oc)) = upper(v_nro)) IS DISTINCT FROM v_ids
     OR EXISTS (SELECT 1 FROM bd_control c WHERE c.id = ANY (v_ids)
                   AND (c.created_at IS DISTINCT FROM v_creacion.created_at OR coalesce(c.cant_despachada, 0) <> 0
                        OR coalesce(c.total_pagado, 0) <> 0))
     OR (SELECT count(*) FROM bd_pagos g WHERE g.nro_orden = v_nro) <> 1
     OR NOT EXISTS (SELECT 1 FROM bd_pagos g WHERE g.id = p_compromiso_id AND g.nro_orden = v_nro
                       AND g.tipo_movimiento = 'COMPROMISO' AND coalesce(g.monto_abonado, 0) = 0
                       AND g.created_at = v_creacion.created_at) THEN
    RAISE EXCEPTION 'La orden % no se retira: ya no es la que guardó este usuario', v_nro USING ERRCODE = '55000';
  END IF;
  IF EXISTS (SELECT 1 FROM bd_control c WHERE quirsola_oc_base(c.nro_oc) = quirsola_oc_base(v_nro)
                AND upper(btrim(c.nro_oc)) <> upper(v_nro))
     OR EXISTS (SELECT 1 FROM bd_almacen_movimientos m WHERE m.bd_control_id = ANY (v_ids) OR m.nro_oc = v_nro)
     OR EXISTS (SELECT 1 FROM bd_kardex_movimientos k WHERE k.bd_control_id = ANY (v_ids) OR k.nro_oc = v_nro)
     OR EXISTS (SELECT 1 FROM bd_guias g WHERE g.bd_control_id = ANY (v_ids) OR g.nro_oc_asociada = v_nro)
     OR EXISTS (SELECT 1 FROM bd_devoluciones d WHERE d.nro_oc = v_nro)
     OR EXISTS (SELECT 1 FROM bd_auditoria a WHERE a.documento_ref = v_nro AND a.id > p_auditoria_id) THEN
    RAISE EXCEPTION 'La orden % no se retira: ya tiene movimientos', v_nro USING ERRCODE = '55000';
  END IF;

  DELETE FROM bd_control WHERE id = ANY (v_ids);
  GET DIAGNOSTICS v_lineas = ROW_COUNT;
  DELETE FROM bd_pagos WHERE id = p_compromiso_id;
  INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (v_usuario, 'ÓRDENES OC/OS', 'RETIRO NO CONFIRMADA', v_nro,
          'Creación no confirmada (auditoría ' || p_auditoria_id || '): se retiraron ' || v_lineas
          || ' ítems y su compromiso de Tesorería');
  -- The submission key of this creation answers nothing more, so the user's retry creates it again.
  SELECT array_agg(a.documento_ref) INTO v_claves FROM bd_auditoria a
   WHERE a.modulo = 'ENVÍO' AND a.accion = 'quirsola_crear_orden' AND a.created_at = v_creacion.created_at
     AND a.id > p_auditoria_id AND a.detalle_cambio::jsonb ->> 'nro' = v_nro;
  INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
  SELECT v_usuario, 'ENVÍO', quirsola_interno.envio_retirado(), k, jsonb_build_object('retirada', v_nro)::text
    FROM unnest(coalesce(v_claves, '{}')) k;
  RETURN jsonb_build_object('lineas', v_lineas);
END
$$;
