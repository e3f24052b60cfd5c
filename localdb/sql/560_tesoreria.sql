-- Treasury: payments and adjustments of an order's paid total, each one transaction that adds its
-- movement row to bd_pagos and brings the payment columns of every line of the order up to date.
--
-- Both functions lock every line of the order (FOR UPDATE, in id order so that two callers never
-- wait on each other crosswise) before they read the figures, so two payments of the same order
-- run one after the other and the second one sees the balance the first one left: together they
-- can never pay more than the total. Amounts are handled in cents (numeric rounded to 2 places);
-- order totals are stored unrounded, so a balance of 106.19999999999999 is paid by 106.20.
--
-- Movement dates are Lima's whatever the session's time zone (the hosted database runs in UTC).
--
-- A refusal is RAISE EXCEPTION (SQLSTATE P0001), which the REST layer answers with 400: the
-- program treats every 2xx answer as success and shows the text after its own prefix.
--
-- Movement rows written here:
--   payment:    tipo_movimiento "ADELANTO" (a balance remains) or "PAGO" (the balance reaches 0),
--               followed by " / RETENCIÓN" or " / DETRACCIÓN" when a tax is withheld; monto_abonado
--               is the amount applied to the order, monto_retencion_detraccion the part withheld or
--               detracted (percentage of the amount, in cents) and monto_neto_proveedor the rest.
--   adjustment: tipo_movimiento "AJUSTE", or "EXTORNO" when the paid total goes back to 0;
--               monto_abonado is the change of the paid total (negative when it goes down).
-- estado_pago of the lines: "CANCELADO" with no balance left, "ADELANTO" with something paid,
-- "PENDIENTE" otherwise.

-- The checks and the lock both functions start with live in quirsola_interno (540_almacen_recepcion.sql
-- says why that schema).

-- The order number and user of a treasury request; p_que names the request in the messages
-- ("pago", "ajuste").
CREATE OR REPLACE FUNCTION quirsola_interno.tesoreria_entrada(p_payload jsonb, p_que text,
                                                             OUT nro text, OUT usuario text)
LANGUAGE plpgsql STABLE AS $$
BEGIN
  IF p_payload IS NULL OR jsonb_typeof(p_payload) <> 'object' THEN
    RAISE EXCEPTION 'Datos del % inválidos', p_que;
  END IF;
  nro := upper(btrim(coalesce(p_payload ->> 'nro_orden', '')));
  IF nro = '' THEN
    RAISE EXCEPTION 'Falta el número de orden';
  END IF;
  usuario := btrim(coalesce(quirsola_interno.quien_actua(p_payload ->> 'usuario'), ''));
  IF usuario = '' THEN
    RAISE EXCEPTION 'Falta el usuario que registra el %', p_que;
  END IF;
END
$$;

-- Locks every line of the order and reads its figures: the total as stored (total_raw), the
-- currency, and the total and paid amounts rounded to cents. An order that does not exist, or
-- that is annulled or replaced, is refused; p_movimientos names what it would not admit
-- ("pagos", "ajustes").
CREATE OR REPLACE FUNCTION quirsola_interno.tesoreria_orden(p_nro text, p_movimientos text,
                                                           OUT total_raw double precision, OUT moneda text,
                                                           OUT total numeric, OUT pagado numeric)
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_lineas     integer;
  v_inactivas  integer;
  v_pagado_raw double precision;
  v_moneda_raw text;
BEGIN
  PERFORM 1 FROM bd_control WHERE upper(btrim(nro_oc)) = p_nro ORDER BY id FOR UPDATE;

  SELECT count(*),
         count(*) FILTER (WHERE upper(coalesce(estado_pago, '')) LIKE '%ANULAD%'
                             OR upper(coalesce(estado_pago, '')) LIKE '%REEMPLAZAD%'),
         max(coalesce(total_con_igv, 0)),
         max(coalesce(total_pagado, 0)),
         (array_agg(c.moneda ORDER BY id DESC))[1]
    INTO v_lineas, v_inactivas, total_raw, v_pagado_raw, v_moneda_raw
    FROM bd_control c WHERE upper(btrim(nro_oc)) = p_nro;
  IF v_lineas = 0 THEN
    RAISE EXCEPTION 'La orden % no existe', p_nro;
  END IF;
  IF v_inactivas > 0 THEN
    RAISE EXCEPTION 'La orden % está anulada o reemplazada; no admite %', p_nro, p_movimientos;
  END IF;

  moneda := CASE WHEN upper(btrim(coalesce(v_moneda_raw, ''))) LIKE '%DOL%'
                   OR upper(btrim(coalesce(v_moneda_raw, ''))) LIKE '%USD%'
                   OR position('$' IN coalesce(v_moneda_raw, '')) > 0
                 THEN 'USD' ELSE 'PEN' END;
  total := round(total_raw::numeric, 2);
  pagado := round(v_pagado_raw::numeric, 2);
END
$$;

CREATE OR REPLACE FUNCTION quirsola_registrar_pago(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_nro          text;
  v_usuario      text;
  v_monto        numeric;
  v_pct          numeric := 0;
  v_tributo      text;
  v_clase        text := '';
  v_total_raw    double precision;
  v_moneda       text;
  v_total        numeric;
  v_pagado       numeric;
  v_saldo        numeric;
  v_retencion    numeric := 0;
  v_neto         numeric;
  v_nuevo_pagado numeric;
  v_nuevo_saldo  numeric;
  v_estado       text;
  v_tipo         text;
  v_id           bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  -- A submission repeated with its form's key gets the first one's answer and writes nothing; the
  -- audit row the program describes is written with the write.
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_registrar_pago', p_payload ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_registrar_pago', p_payload ->> 'clave_envio',
                                                   quirsola_interno.auditar('TESORERÍA', 'PAGO / ADELANTO', '{nro_orden}', p_payload -> 'auditoria',
                                                                            quirsola_registrar_pago(p_payload - 'clave_envio' - 'auditoria')),
                                                   p_payload ->> 'usuario'));
  END IF;
  SELECT e.nro, e.usuario INTO v_nro, v_usuario FROM quirsola_interno.tesoreria_entrada(p_payload, 'pago') e;
  IF jsonb_typeof(p_payload -> 'monto') IS DISTINCT FROM 'number' THEN
    RAISE EXCEPTION 'Monto inválido';
  END IF;
  -- The amount as written holds cents: 1.005 is refused, never stored as 1.01.
  v_monto := (p_payload ->> 'monto')::numeric;
  IF scale(trim_scale(v_monto)) > 2 THEN
    RAISE EXCEPTION 'El monto admite hasta 2 decimales';
  END IF;
  IF v_monto <= 0 THEN
    RAISE EXCEPTION 'El monto debe ser mayor a cero';
  END IF;
  IF coalesce(jsonb_typeof(p_payload -> 'porcentaje'), 'null') NOT IN ('number', 'null') THEN
    RAISE EXCEPTION 'Porcentaje tributario inválido';
  END IF;
  v_pct := coalesce((p_payload ->> 'porcentaje')::numeric, 0);
  IF v_pct < 0 OR v_pct > 100 THEN
    RAISE EXCEPTION 'El porcentaje tributario debe estar entre 0 y 100';
  END IF;

  v_tributo := upper(btrim(coalesce(p_payload ->> 'tipo_tributo', '')));
  IF v_tributo IN ('', 'NINGUNO') THEN
    v_clase := '';
    v_pct := 0;
  ELSIF v_tributo LIKE '%RETEN%' THEN
    v_clase := 'RETENCIÓN';
    -- The IGV withholding has a legal rate; the page proposes 0 until the user changes it.
    IF v_pct = 0 THEN
      v_pct := 3;
    END IF;
  ELSIF v_tributo LIKE '%DETRAC%' OR v_tributo LIKE '%SPOT%' THEN
    v_clase := 'DETRACCIÓN';
    IF v_pct = 0 THEN
      RAISE EXCEPTION 'Indique el porcentaje de la detracción';
    END IF;
  ELSE
    RAISE EXCEPTION 'Tributo no reconocido: %', p_payload ->> 'tipo_tributo';
  END IF;

  SELECT o.total_raw, o.moneda, o.total, o.pagado INTO v_total_raw, v_moneda, v_total, v_pagado
    FROM quirsola_interno.tesoreria_orden(v_nro, 'pagos') o;
  v_saldo := v_total - v_pagado;
  IF v_saldo <= 0 THEN
    RAISE EXCEPTION 'La orden % no tiene saldo pendiente', v_nro;
  END IF;
  IF v_monto > v_saldo THEN
    RAISE EXCEPTION 'El monto % supera el saldo pendiente % de la orden %', v_monto, v_saldo, v_nro;
  END IF;

  v_retencion := round(v_monto * v_pct / 100, 2);
  v_neto := v_monto - v_retencion;
  v_nuevo_pagado := v_pagado + v_monto;
  v_nuevo_saldo := v_total - v_nuevo_pagado;
  v_estado := CASE WHEN v_nuevo_saldo <= 0 THEN 'CANCELADO' ELSE 'ADELANTO' END;
  v_tipo := CASE WHEN v_nuevo_saldo <= 0 THEN 'PAGO' ELSE 'ADELANTO' END;
  IF v_clase <> '' THEN
    v_tipo := v_tipo || ' / ' || v_clase;
  END IF;

  UPDATE bd_control
     SET total_pagado = v_nuevo_pagado::double precision,
         saldo_pendiente_pago = v_nuevo_saldo::double precision,
         estado_pago = v_estado
   WHERE upper(btrim(nro_oc)) = v_nro;

  INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion,
                        observacion, tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor,
                        monto_retencion_detraccion, estado, usuario)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY'), v_nro, v_moneda, v_total_raw, v_monto::double precision,
          v_nuevo_saldo::double precision, btrim(coalesce(p_payload ->> 'operacion', '')),
          btrim(coalesce(p_payload ->> 'observacion', '')), v_tipo, btrim(coalesce(p_payload ->> 'medio', '')),
          v_pct::double precision, v_neto::double precision, v_retencion::double precision, 'REGISTRADO',
          v_usuario)
  RETURNING id INTO v_id;

  RETURN jsonb_build_object(
    'ok', true,
    'id', v_id,
    'nro_orden', v_nro,
    'moneda', v_moneda,
    'tipo_movimiento', v_tipo,
    'monto', v_monto::double precision,
    'porcentaje_tributario', v_pct::double precision,
    'monto_retencion_detraccion', v_retencion::double precision,
    'monto_neto_proveedor', v_neto::double precision,
    'nuevo_pagado', v_nuevo_pagado::double precision,
    'nuevo_saldo', v_nuevo_saldo::double precision,
    'estado_pago', v_estado);
END
$$;

-- Sets the order's cumulative paid total (0 reverses every payment). With anular true the total
-- must go to 0 and the earlier payment and adjustment rows of the order, and of every number a MOD
-- of it replaced, are marked "ANULADO";
-- the commitment row always stays as it was. The live (not "ANULADO") rows of an order always add
-- up to its paid total: after an annulment the reversal row only records the reason, for 0.
CREATE OR REPLACE FUNCTION quirsola_ajustar_pago(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_nro          text;
  v_usuario      text;
  v_motivo       text;
  v_nuevo        numeric;
  v_anular       boolean := false;
  v_total_raw    double precision;
  v_moneda       text;
  v_total        numeric;
  v_pagado       numeric;
  v_diferencia   numeric;
  v_anteriores   text;
  v_asiento      numeric;
  v_nuevo_saldo  numeric;
  v_estado       text;
  v_tipo         text;
  v_id           bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  -- A submission repeated with its form's key gets the first one's answer and writes nothing; the
  -- audit row the program describes is written with the write.
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_ajustar_pago', p_payload ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_ajustar_pago', p_payload ->> 'clave_envio',
                                                   quirsola_interno.auditar('TESORERÍA', 'AJUSTE / EXTORNO', '{nro_orden}', p_payload -> 'auditoria',
                                                                            quirsola_ajustar_pago(p_payload - 'clave_envio' - 'auditoria')),
                                                   p_payload ->> 'usuario'));
  END IF;
  SELECT e.nro, e.usuario INTO v_nro, v_usuario FROM quirsola_interno.tesoreria_entrada(p_payload, 'ajuste') e;
  v_motivo := btrim(coalesce(p_payload ->> 'motivo', ''));
  IF v_motivo = '' THEN
    RAISE EXCEPTION 'Indique el motivo del ajuste';
  END IF;
  IF jsonb_typeof(p_payload -> 'nuevo_pagado') IS DISTINCT FROM 'number' THEN
    RAISE EXCEPTION 'Nuevo total pagado inválido';
  END IF;
  v_nuevo := (p_payload ->> 'nuevo_pagado')::numeric;
  IF scale(trim_scale(v_nuevo)) > 2 THEN
    RAISE EXCEPTION 'El nuevo total pagado admite hasta 2 decimales';
  END IF;
  IF v_nuevo < 0 THEN
    RAISE EXCEPTION 'El nuevo total pagado no puede ser negativo';
  END IF;
  CASE coalesce(jsonb_typeof(p_payload -> 'anular'), 'null')
    WHEN 'boolean' THEN v_anular := (p_payload ->> 'anular')::boolean;
    WHEN 'null' THEN v_anular := false;
    ELSE RAISE EXCEPTION 'Valor de anulación inválido';
  END CASE;
  IF v_anular AND v_nuevo <> 0 THEN
    RAISE EXCEPTION 'Para anular los pagos el nuevo total pagado debe ser 0';
  END IF;

  SELECT o.total_raw, o.moneda, o.total, o.pagado INTO v_total_raw, v_moneda, v_total, v_pagado
    FROM quirsola_interno.tesoreria_orden(v_nro, 'ajustes') o;
  IF v_nuevo > v_total THEN
    RAISE EXCEPTION 'El nuevo total pagado % supera el total % de la orden %', v_nuevo, v_total, v_nro;
  END IF;
  IF v_nuevo = v_pagado THEN
    RAISE EXCEPTION 'La orden % ya tiene pagado %; no hay nada que ajustar', v_nro, v_pagado;
  END IF;

  v_diferencia := v_nuevo - v_pagado;
  v_nuevo_saldo := v_total - v_nuevo;
  v_estado := CASE WHEN v_nuevo_saldo <= 0 THEN 'CANCELADO'
                   WHEN v_nuevo > 0 THEN 'ADELANTO'
                   ELSE 'PENDIENTE' END;
  v_tipo := CASE WHEN v_nuevo = 0 THEN 'EXTORNO' ELSE 'AJUSTE' END;
  -- The annulled rows take their amounts out of the ledger already; the difference again would
  -- reverse them twice.
  v_asiento := CASE WHEN v_anular THEN 0 ELSE v_diferencia END;

  IF v_anular THEN
    -- A MOD takes over the paid total of the number it replaces, whose movements stay under that
    -- number: they are annulled with the order's own, or the ledger would keep them live.
    WITH RECURSIVE versiones(nro) AS (
      SELECT v_nro
      UNION
      SELECT upper(btrim(c.nro_oc)) FROM bd_control c JOIN versiones v
          ON upper(btrim(coalesce(c.estado_pago, ''))) = 'REEMPLAZADA POR ' || v.nro
    ), anulados AS (
      UPDATE bd_pagos SET estado = 'ANULADO'
       WHERE upper(btrim(nro_orden)) IN (SELECT nro FROM versiones)
         AND upper(coalesce(tipo_movimiento, '')) <> 'COMPROMISO'
         AND coalesce(estado, '') <> 'ANULADO'
      RETURNING upper(btrim(nro_orden)) AS nro
    )
    SELECT string_agg(DISTINCT nro, ', ' ORDER BY nro) INTO v_anteriores FROM anulados WHERE nro <> v_nro;
    -- The reversal row is the order's own, so its voucher names the earlier numbers it annulled.
    IF v_anteriores IS NOT NULL THEN
      v_motivo := v_motivo || ' (ANULA TAMBIÉN LOS MOVIMIENTOS DE ' || v_anteriores || ')';
    END IF;
  END IF;

  UPDATE bd_control
     SET total_pagado = v_nuevo::double precision,
         saldo_pendiente_pago = v_nuevo_saldo::double precision,
         estado_pago = v_estado
   WHERE upper(btrim(nro_oc)) = v_nro;

  INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion,
                        observacion, tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor,
                        monto_retencion_detraccion, estado, usuario)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY'), v_nro, v_moneda, v_total_raw, v_asiento::double precision,
          v_nuevo_saldo::double precision, '', v_motivo, v_tipo, '', 0, v_asiento::double precision, 0,
          'REGISTRADO', v_usuario)
  RETURNING id INTO v_id;

  RETURN jsonb_build_object(
    'ok', true,
    'id', v_id,
    'nro_orden', v_nro,
    'moneda', v_moneda,
    'tipo_movimiento', v_tipo,
    'anulado', v_anular,
    'diferencia', v_diferencia::double precision,
    'nuevo_pagado', v_nuevo::double precision,
    'nuevo_saldo', v_nuevo_saldo::double precision,
    'estado_pago', v_estado);
END
$$;
