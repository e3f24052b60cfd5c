-- Changes of an issued order: modification under the next MOD number, correction under the same
-- number and cancellation, each one transaction over the order's lines.
--
-- Every function locks the lines it is about to judge (FOR UPDATE, in id order, like the treasury
-- and guide functions, so callers queue instead of deadlocking) and, for MOD and correction,
-- compares them with the lines the program based its decision on (p_expected): any change made
-- in between by another user, a payment, a guide or a reception refuses the call. A refusal is
-- RAISE EXCEPTION (SQLSTATE P0001), answered by the REST layer as 400 with the text. The user
-- comes as p_usuario/p_nombre and the functions write their own audit row.
--
-- What a change stores of the order's figures is derived here, as a new order's are
-- (310_crear_orden.sql): the amounts from the quantities, prices, discount and IGV entered, the
-- paid total and its state from the stored order, dispatched and pending quantities from the
-- lines taken over, the type from the number. Every rule that decides by a figure compares it in
-- numeric at the decimals the order keeps (four for quantities and prices, two for money), so
-- 15 and 14.9999 are two quantities and a cent is an amount.
--
-- An order counts as executed while it has live execution on any of its lines: a paid total of a
-- cent or more, a dispatched quantity, a guide row not annulled, or an ACTIVO warehouse reception or
-- internal kardex note, on its lines or on the lines of earlier versions its MOD took over (a
-- reverted reception or an annulled guide no longer binds the order). An executed order may
-- only be corrected in its texts; commercial changes need a MOD, which carries the paid total to
-- every new line and the dispatched quantity of each source line to the new line that takes it
-- over (same product code, else same item number).
--
-- Dates and time stamps written here are Lima's whatever the session's time zone (the hosted
-- database runs in UTC).

-- The lines of one order exactly as the program reads them: the exact number, or when it has no
-- line, the number in any letter case and with stray blanks.
CREATE OR REPLACE FUNCTION quirsola_orden_ids_v35(p_nro text)
RETURNS bigint[]
LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_ids bigint[];
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  SELECT array_agg(id ORDER BY id) INTO v_ids FROM bd_control WHERE nro_oc = p_nro;
  IF v_ids IS NULL THEN
    SELECT array_agg(id ORDER BY id) INTO v_ids FROM bd_control
     WHERE upper(btrim(nro_oc)) = upper(btrim(p_nro));
  END IF;
  RETURN coalesce(v_ids, '{}'::bigint[]);
END
$$;

-- The lines as one JSON list in reading order (item_nro, id), without the database's own stamp.
CREATE OR REPLACE FUNCTION quirsola_orden_filas_v35(p_ids bigint[])
RETURNS jsonb
LANGUAGE sql STABLE AS $$
  SELECT coalesce(jsonb_agg(to_jsonb(c) - 'created_at' ORDER BY c.item_nro, c.id), '[]'::jsonb)
    FROM bd_control c WHERE c.id = ANY (p_ids);
$$;

-- Whether the stored lines are still the ones the caller read. Both sides go through the column
-- types of bd_control, so a number read as 118 and sent back as 118.0 is the same value.
CREATE OR REPLACE FUNCTION quirsola_orden_sin_cambios_v35(p_ids bigint[], p_expected jsonb)
RETURNS boolean
LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_esperadas jsonb;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF p_expected IS NULL OR jsonb_typeof(p_expected) <> 'array' THEN
    RETURN false;
  END IF;
  SELECT coalesce(jsonb_agg(to_jsonb(e) - 'created_at' ORDER BY e.item_nro, e.id), '[]'::jsonb)
    INTO v_esperadas
    FROM jsonb_populate_recordset(NULL::bd_control, p_expected) e;
  RETURN v_esperadas = quirsola_orden_filas_v35(p_ids);
END
$$;

CREATE OR REPLACE FUNCTION quirsola_orden_ejecutada_v35(p_ids bigint[])
RETURNS boolean
LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_historia bigint[];
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF EXISTS (SELECT 1 FROM bd_control WHERE id = ANY (p_ids)
                AND (round(coalesce(total_pagado, 0)::numeric, 2) > 0
                     OR round(coalesce(cant_despachada, 0)::numeric, 4) > 0)) THEN
    RETURN true;
  END IF;
  -- A MOD's lines carry what was executed on the lines they took over: the guides, receptions and
  -- notes of earlier versions bind it as its own do. Their paid totals do not: the MOD's own
  -- total_pagado already says what is paid now.
  v_historia := quirsola_interno.lineas_con_historia(p_ids);
  RETURN EXISTS (SELECT 1 FROM bd_guias WHERE bd_control_id = ANY (v_historia)
                    AND position('ANULAD' IN upper(coalesce(estado, ''))) = 0)
      OR EXISTS (SELECT 1 FROM bd_almacen_movimientos WHERE bd_control_id = ANY (v_historia)
                    AND upper(btrim(coalesce(estado, ''))) = 'ACTIVO')
      OR EXISTS (SELECT 1 FROM bd_kardex_movimientos WHERE bd_control_id = ANY (v_historia)
                    AND upper(btrim(coalesce(estado, ''))) = 'ACTIVO');
END
$$;

-- The given lines and, through every earlier version of their order, the lines they took over.
CREATE OR REPLACE FUNCTION quirsola_interno.lineas_con_historia(p_ids bigint[])
RETURNS bigint[]
LANGUAGE plpgsql STABLE AS $$
BEGIN
  RETURN ARRAY(SELECT DISTINCT h FROM unnest(p_ids) i, unnest(quirsola_interno.historia_linea(i)) h ORDER BY h);
END
$$;

-- The audit row of an order's change; its user is the token's, whatever p_usuario says. A helper
-- of the change functions alone: its action and number are theirs, never a caller's.
DROP FUNCTION IF EXISTS quirsola_orden_auditar_v35(text, text, text, text, text);
CREATE OR REPLACE FUNCTION quirsola_interno.orden_auditar(p_usuario text, p_nombre text, p_accion text,
                                                          p_nro text, p_detalle text)
RETURNS void
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'), coalesce(p_usuario, ''), coalesce(p_nombre, ''),
          'ÓRDENES OC/OS', p_accion, p_nro, left(p_detalle, quirsola_interno.auditoria_limite('detalle')));
END
$$;

-- estado_pago of a version from what is paid of its total (same rule as the treasury functions).
CREATE OR REPLACE FUNCTION quirsola_orden_estado_pago_v35(p_total double precision, p_pagado double precision)
RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN coalesce(p_pagado, 0) <= 0.005 THEN 'PENDIENTE'
              WHEN round(p_total::numeric, 2) - round(p_pagado::numeric, 2) <= 0 THEN 'CANCELADO'
              ELSE 'ADELANTO' END;
$$;

-- MOD: the new lines under the next MOD number of the source's base; the source stays stored,
-- marked REEMPLAZADA, and the new version takes over its payments and dispatches.
CREATE OR REPLACE FUNCTION quirsola_modificar_orden_v35(p_origen text, p_rows jsonb, p_expected jsonb,
                                                        p_usuario text, p_nombre text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_origen text := upper(btrim(coalesce(p_origen, '')));
  v_base   text;
  v_ids    bigint[];
  v_estado text;
  v_pagado numeric;
  v_mod    integer;
  v_nro    text;
  v_tipo   text;
  v_montos record;
  v_total  numeric;
  v_nuevos bigint[] := '{}';
  v_nuevas bd_control[];
  v_fuentes bigint[];
  v_fuente bigint;
  v_i      integer;
  v_n      bd_control;
  v_linea  record;
  v_despachado numeric;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF v_origen = '' THEN
    RAISE EXCEPTION 'Falta la orden de origen de la MOD';
  END IF;
  IF p_rows IS NULL OR jsonb_typeof(p_rows) <> 'array' OR jsonb_array_length(p_rows) = 0 THEN
    RAISE EXCEPTION 'La MOD no trae ítems';
  END IF;
  v_base := quirsola_oc_base(v_origen);
  -- MOD numbers of one base are handed out one holder at a time.
  PERFORM pg_advisory_xact_lock(hashtext('quirsola_mod:' || v_base));

  v_ids := quirsola_orden_ids_v35(p_origen);
  IF cardinality(v_ids) = 0 THEN
    RAISE EXCEPTION 'La orden % no existe', v_origen;
  END IF;
  PERFORM 1 FROM bd_control WHERE id = ANY (v_ids) ORDER BY id FOR UPDATE;
  IF NOT quirsola_orden_sin_cambios_v35(v_ids, p_expected) THEN
    RAISE EXCEPTION 'La orden % cambió desde que se cargó; vuelva a cargarla antes de generar la MOD', v_origen;
  END IF;
  SELECT upper(coalesce(estado_pago, '')), round(coalesce(total_pagado, 0)::numeric, 2) INTO v_estado, v_pagado
    FROM bd_control WHERE id = ANY (v_ids) ORDER BY item_nro, id LIMIT 1;
  IF v_estado LIKE '%ANULAD%' OR v_estado LIKE '%REEMPLAZAD%' THEN
    RAISE EXCEPTION 'La orden % está anulada o reemplazada; genere la MOD desde la versión vigente', v_origen;
  END IF;

  -- The same rule as the program's preview: one more than the highest MOD number among the
  -- source and every stored number of the base ("…MOD" and "…MOD-01" count as 1), at least two
  -- digits and never cut ("MOD100" after "MOD99").
  SELECT greatest(quirsola_oc_mod(v_origen), coalesce(max(quirsola_oc_mod(nro_oc)), 0)) + 1
    INTO v_mod
    FROM bd_control
   WHERE quirsola_oc_base(nro_oc) = v_base;
  v_nro := v_base || 'MOD' || CASE WHEN v_mod < 10 THEN '0' ELSE '' END || v_mod::text;

  -- The version keeps the type of its number; its amounts are computed here from the quantities,
  -- prices, discount and IGV entered (a caller's total, item number or type is not read).
  v_tipo := CASE WHEN v_base LIKE 'OS-%' THEN 'OS' ELSE 'OC' END;
  SELECT * INTO v_montos FROM quirsola_interno.montos_filas(p_rows) m;
  v_total := v_montos.total;
  IF v_total < v_pagado THEN
    RAISE EXCEPTION 'El total % de la MOD es menor que lo ya pagado % de la orden %',
      round(v_total::numeric, 2), round(v_pagado::numeric, 2), v_origen;
  END IF;

  -- Each new line takes over at most one source line: first by product code, then, among the
  -- source lines left, by item number.
  v_nuevas := ARRAY(SELECT jsonb_populate_record(NULL::bd_control,
                                                 f.fila || jsonb_build_object('item_nro', f.pos, 'tipo_orden', v_tipo,
                                                                              'cant_pedida', v_montos.cantidades[f.pos],
                                                                              'valor_unitario', v_montos.precios[f.pos],
                                                                              'descuento', v_montos.descuento))
                      FROM jsonb_array_elements(p_rows) WITH ORDINALITY AS f(fila, pos) ORDER BY f.pos);
  v_fuentes := array_fill(NULL::bigint, ARRAY[cardinality(v_nuevas)]);
  FOR v_i IN 1 .. cardinality(v_nuevas) LOOP
    CONTINUE WHEN btrim(coalesce(v_nuevas[v_i].cod_prod, '')) = '';
    SELECT s.id INTO v_fuente FROM bd_control s
     WHERE s.id = ANY (v_ids) AND array_position(v_fuentes, s.id) IS NULL
       AND upper(btrim(coalesce(s.cod_prod, ''))) = upper(btrim(v_nuevas[v_i].cod_prod))
     ORDER BY s.item_nro, s.id LIMIT 1;
    IF FOUND THEN
      v_fuentes[v_i] := v_fuente;
    END IF;
  END LOOP;
  FOR v_i IN 1 .. cardinality(v_nuevas) LOOP
    CONTINUE WHEN v_fuentes[v_i] IS NOT NULL;
    SELECT s.id INTO v_fuente FROM bd_control s
     WHERE s.id = ANY (v_ids) AND array_position(v_fuentes, s.id) IS NULL AND s.item_nro = v_nuevas[v_i].item_nro
     ORDER BY s.id LIMIT 1;
    IF FOUND THEN
      v_fuentes[v_i] := v_fuente;
    END IF;
  END LOOP;

  -- What was dispatched stays dispatched: no new line below it, no dispatched line dropped.
  SELECT s.item_nro, s.cod_prod, s.cant_despachada INTO v_linea FROM bd_control s
   WHERE s.id = ANY (v_ids) AND array_position(v_fuentes, s.id) IS NULL
     AND round(coalesce(s.cant_despachada, 0)::numeric, 4) > 0
   ORDER BY s.item_nro, s.id LIMIT 1;
  IF FOUND THEN
    RAISE EXCEPTION 'El ítem % (%) de la orden % ya tiene % despachado; la MOD debe conservarlo',
      v_linea.item_nro, coalesce(v_linea.cod_prod, ''), v_origen, v_linea.cant_despachada;
  END IF;

  -- What was received stays received: no received line dropped (receptions and internal entry
  -- notes on the line or on the lines it took over; the receptions lock the same line rows).
  SELECT s.item_nro, s.cod_prod, quirsola_interno.ingresado_linea(s.id) AS recibido INTO v_linea FROM bd_control s
   WHERE s.id = ANY (v_ids) AND array_position(v_fuentes, s.id) IS NULL
     AND round(quirsola_interno.ingresado_linea(s.id)::numeric, 4) > 0
   ORDER BY s.item_nro, s.id LIMIT 1;
  IF FOUND THEN
    RAISE EXCEPTION 'El ítem % (%) de la orden % ya tiene % recibido; la MOD debe conservarlo',
      v_linea.item_nro, coalesce(v_linea.cod_prod, ''), v_origen, v_linea.recibido;
  END IF;

  FOR v_i IN 1 .. cardinality(v_nuevas) LOOP
    v_n := v_nuevas[v_i];
    CONTINUE WHEN v_fuentes[v_i] IS NULL;
    SELECT s.item_nro, s.cod_prod, round(coalesce(s.cant_despachada, 0)::numeric, 4) AS despachado,
           round(quirsola_interno.ingresado_linea(s.id)::numeric, 4) AS recibido INTO v_linea
      FROM bd_control s WHERE s.id = v_fuentes[v_i];
    -- A line taken by its item number for another product keeps what happened to its own
    -- product: its dispatches and receptions never move to the new one.
    IF upper(btrim(coalesce(v_linea.cod_prod, ''))) <> upper(btrim(coalesce(v_n.cod_prod, '')))
       AND (v_linea.despachado > 0 OR v_linea.recibido > 0
            OR EXISTS (SELECT 1 FROM bd_guias g
                        WHERE g.bd_control_id = ANY (quirsola_interno.historia_linea(v_fuentes[v_i]))
                          AND position('ANULAD' IN upper(coalesce(g.estado, ''))) = 0)) THEN
      RAISE EXCEPTION 'El ítem % de la MOD cambia el producto % por %, pero ese ítem ya tiene despachos o recepciones de %; conserve el producto en su ítem y agregue % como un ítem nuevo',
        v_n.item_nro, coalesce(v_linea.cod_prod, ''), coalesce(v_n.cod_prod, ''), coalesce(v_linea.cod_prod, ''),
        coalesce(v_n.cod_prod, '');
    END IF;
    IF v_montos.cantidades[v_i] < v_linea.recibido THEN
      RAISE EXCEPTION 'El ítem % (%) de la MOD pide % y ya se recibieron %',
        v_n.item_nro, coalesce(v_n.cod_prod, ''), coalesce(v_n.cant_pedida, 0), trim_scale(v_linea.recibido);
    END IF;
  END LOOP;

  PERFORM quirsola_interno.exigir_kardex_estable(v_origen,
    (SELECT jsonb_agg(jsonb_build_object('cod_prod', n.cod_prod, 'no_kardex', n.no_kardex, 'garantia', n.garantia))
       FROM unnest(v_nuevas) n));
  FOR v_i IN 1 .. cardinality(v_nuevas) LOOP
    v_n := v_nuevas[v_i];
    v_despachado := coalesce((SELECT round(cant_despachada::numeric, 4) FROM bd_control WHERE id = v_fuentes[v_i]), 0);
    IF v_montos.cantidades[v_i] < v_despachado THEN
      RAISE EXCEPTION 'El ítem % (%) de la MOD pide % y ya se despacharon %',
        v_n.item_nro, coalesce(v_n.cod_prod, ''), coalesce(v_n.cant_pedida, 0), trim_scale(v_despachado);
    END IF;
    INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proveedor_direccion, cliente_final,
                            cliente_final_ruc, cc_responsable, tipo_orden, sin_igv, no_kardex, proyecto,
                            centro_costo, cc_referencia, cod_prod, descripcion, um, cant_pedida, cant_despachada,
                            saldo_pendiente_despacho, contacto, cond_pago, lugar_entrega, lugar_entrega_ubigeo,
                            proveedor_ubigeo, observacion, moneda, garantia, tiempo_entrega, modelo_codigo,
                            valor_unitario, codigo_cot, total_pagado, saldo_pendiente_pago, estado_pago, descuento,
                            total_con_igv, telefono_cab, oferta_cotizacion, responsable, solicitante, telefono_pie)
    VALUES (v_n.item_nro, v_nro, v_n.fecha, v_n.ruc, v_n.cliente, v_n.proveedor_direccion, v_n.cliente_final,
            v_n.cliente_final_ruc, v_n.cc_responsable, v_n.tipo_orden, v_n.sin_igv, v_n.no_kardex, v_n.proyecto,
            v_n.centro_costo, v_n.cc_referencia, v_n.cod_prod, v_n.descripcion, v_n.um, v_n.cant_pedida,
            v_despachado::double precision,
            CASE WHEN v_tipo = 'OS' THEN 0
                 ELSE greatest(v_montos.cantidades[v_i] - v_despachado, 0)::double precision END,
            v_n.contacto, v_n.cond_pago, v_n.lugar_entrega, v_n.lugar_entrega_ubigeo,
            v_n.proveedor_ubigeo, v_n.observacion, v_n.moneda, v_n.garantia, v_n.tiempo_entrega, v_n.modelo_codigo,
            v_n.valor_unitario, v_n.codigo_cot, v_pagado::double precision, greatest(v_total - v_pagado, 0)::double precision,
            quirsola_orden_estado_pago_v35(v_total::double precision, v_pagado::double precision), v_n.descuento,
            v_total::double precision, v_n.telefono_cab, v_n.oferta_cotizacion, v_n.responsable, v_n.solicitante, v_n.telefono_pie)
    RETURNING id INTO v_fuente;
    v_nuevos := v_nuevos || v_fuente;
  END LOOP;

  UPDATE bd_control SET estado_pago = 'REEMPLAZADA POR ' || v_nro WHERE id = ANY (v_ids);

  INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion,
                        observacion, tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor,
                        monto_retencion_detraccion, estado, usuario)
  SELECT fecha, v_nro, quirsola_interno.moneda_bd(moneda),
         v_total::double precision, 0, greatest(v_total - v_pagado, 0)::double precision, '',
         'GENERADO AUTOMÁTICAMENTE AL EMITIR ' || v_nro || ' (REEMPLAZA ' || v_origen || ')',
         'COMPROMISO', '', 0, 0, 0, 'PENDIENTE', coalesce(p_usuario, '')
    FROM bd_control WHERE id = v_nuevos[1];

  PERFORM quirsola_interno.orden_auditar(p_usuario, p_nombre, 'MOD', v_nro,
                                     'Origen: ' || v_origen || ' | Ítems: ' || jsonb_array_length(p_rows)
                                     || ' | Total: ' || round(v_total::numeric, 2));

  RETURN jsonb_build_object('nro', v_nro, 'rows', quirsola_orden_filas_v35(v_nuevos), 'total', v_total::double precision);
END
$$;

-- The MOD sent with its form's submission key: a repeat gets the first one's answer and writes
-- nothing (the version it made has moved the order on, so the plain call would refuse it).
CREATE OR REPLACE FUNCTION quirsola_modificar_orden_v35(p_origen text, p_rows jsonb, p_expected jsonb,
                                                        p_usuario text, p_nombre text, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF coalesce(p_clave, '') = '' THEN
    RETURN quirsola_modificar_orden_v35(p_origen, p_rows, p_expected, p_usuario, p_nombre);
  END IF;
  RETURN coalesce(quirsola_interno.envio_previo('quirsola_modificar_orden_v35', p_clave),
                  quirsola_interno.envio_guardar('quirsola_modificar_orden_v35', p_clave,
                                                 quirsola_modificar_orden_v35(p_origen, p_rows, p_expected, p_usuario,
                                                                              p_nombre), p_usuario));
END
$$;

-- Same-number correction: rewrites the lines of one number in place (ids kept where an item
-- keeps its position, so guides and movements still point at their line).
CREATE OR REPLACE FUNCTION quirsola_corregir_orden_v35(p_nro text, p_header jsonb, p_items jsonb,
                                                       p_expected jsonb, p_usuario text, p_nombre text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_nro      text := btrim(coalesce(p_nro, ''));
  v_ids      bigint[];
  v_primera  bd_control;
  v_estado   text;
  v_pagado   numeric;
  v_total    numeric;
  v_descuento numeric;
  v_cants    numeric[];
  v_precios  numeric[];
  v_tipo     text;
  v_sin_igv  boolean;
  v_no_kdx   boolean;
  v_n        integer;
  v_i        integer;
  v_item     jsonb;
  v_linea    bd_control;
  v_um       text;
  v_final    bigint[] := '{}';
  v_despachada record;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF v_nro = '' THEN
    RAISE EXCEPTION 'Falta la orden que desea corregir';
  END IF;
  IF p_header IS NULL OR jsonb_typeof(p_header) <> 'object' THEN
    RAISE EXCEPTION 'Cabecera de la corrección inválida';
  END IF;
  IF p_items IS NULL OR jsonb_typeof(p_items) <> 'array' OR jsonb_array_length(p_items) = 0 THEN
    RAISE EXCEPTION 'La corrección no trae ítems';
  END IF;
  v_ids := quirsola_orden_ids_v35(v_nro);
  IF cardinality(v_ids) = 0 THEN
    RAISE EXCEPTION 'La orden % no existe', v_nro;
  END IF;
  PERFORM 1 FROM bd_control WHERE id = ANY (v_ids) ORDER BY id FOR UPDATE;
  IF NOT quirsola_orden_sin_cambios_v35(v_ids, p_expected) THEN
    RAISE EXCEPTION 'La orden % cambió desde que se cargó; vuelva a cargarla antes de corregir', v_nro;
  END IF;
  SELECT * INTO v_primera FROM bd_control WHERE id = ANY (v_ids) ORDER BY item_nro, id LIMIT 1;
  v_estado := upper(coalesce(v_primera.estado_pago, ''));
  IF v_estado LIKE '%ANULAD%' OR v_estado LIKE '%REEMPLAZ%' THEN
    RAISE EXCEPTION 'La orden % está anulada o reemplazada; corrija la versión vigente', v_nro;
  END IF;

  -- The same number keeps its type: the stored one, or for lines stored without it, the number's.
  v_tipo := upper(btrim(coalesce(v_primera.tipo_orden, '')));
  IF v_tipo NOT IN ('OC', 'OS') THEN
    v_tipo := CASE WHEN upper(btrim(v_nro)) LIKE 'OS-%' THEN 'OS' ELSE 'OC' END;
  END IF;
  v_sin_igv := coalesce((p_header ->> 'sin_igv')::boolean, false);
  v_no_kdx := coalesce((p_header ->> 'no_kardex')::boolean, false);
  -- The amounts are computed here from the quantities, prices, discount and IGV entered, never
  -- taken from the caller's total; every comparison below is at the decimals the order keeps.
  SELECT array_agg(i.cantidad ORDER BY i.pos), array_agg(i.precio ORDER BY i.pos) INTO v_cants, v_precios
    FROM quirsola_interno.items_entrada(p_items, 'cantidad', 'precio') i;
  SELECT m.suma INTO v_total FROM quirsola_interno.montos_orden(v_cants, v_precios, 0, true) m;
  v_descuento := quirsola_interno.descuento_entrada(p_header -> 'descuento', v_total);
  SELECT m.total INTO v_total FROM quirsola_interno.montos_orden(v_cants, v_precios, v_descuento, v_sin_igv) m;
  v_pagado := round(coalesce(v_primera.total_pagado, 0)::numeric, 2);
  v_n := jsonb_array_length(p_items);

  -- What was dispatched stays: a line with dispatches (its own, or those it took over in a MOD) is
  -- neither dropped nor asked for less than went out. Items keep their lines by position.
  SELECT c.item_nro, c.cod_prod, c.cant_despachada, i.item INTO v_despachada
    FROM (SELECT c.*, row_number() OVER (ORDER BY c.item_nro, c.id) AS pos FROM bd_control c WHERE c.id = ANY (v_ids)) c
    LEFT JOIN jsonb_array_elements(p_items) WITH ORDINALITY AS i(item, pos) ON i.pos = c.pos
   WHERE round(coalesce(c.cant_despachada, 0)::numeric, 4) > 0
     AND (i.item IS NULL OR v_cants[i.pos] < round(c.cant_despachada::numeric, 4))
   ORDER BY c.pos LIMIT 1;
  IF FOUND THEN
    IF v_despachada.item IS NULL THEN
      RAISE EXCEPTION 'El ítem % (%) de la orden % ya tiene % despachado; la corrección debe conservarlo',
        v_despachada.item_nro, coalesce(v_despachada.cod_prod, ''), v_nro, v_despachada.cant_despachada;
    END IF;
    RAISE EXCEPTION 'El ítem % (%) de la orden % pide % y ya se despacharon %',
      v_despachada.item_nro, coalesce(v_despachada.cod_prod, ''), v_nro,
      v_despachada.item ->> 'cantidad', v_despachada.cant_despachada;
  END IF;

  IF quirsola_orden_ejecutada_v35(v_ids) THEN
    -- Only texts may change once the order has been executed.
    IF v_n <> cardinality(v_ids)
       OR v_total <> round(coalesce(v_primera.total_con_igv, 0)::numeric, 2)
       OR v_descuento <> round(coalesce(v_primera.descuento, 0)::numeric, 2)
       OR v_sin_igv IS DISTINCT FROM coalesce(v_primera.sin_igv, false)
       OR upper(btrim(coalesce(p_header ->> 'moneda', ''))) <> upper(btrim(coalesce(v_primera.moneda, '')))
       OR upper(btrim(coalesce(p_header ->> 'centro_costo', ''))) <> upper(btrim(coalesce(v_primera.centro_costo, '')))
       OR btrim(coalesce(p_header ->> 'ruc', '')) <> btrim(coalesce(v_primera.ruc, ''))
       OR EXISTS (
            SELECT 1
              FROM jsonb_array_elements(p_items) WITH ORDINALITY AS i(item, pos)
              JOIN LATERAL (SELECT * FROM bd_control c WHERE c.id = ANY (v_ids)
                             ORDER BY c.item_nro, c.id OFFSET i.pos - 1 LIMIT 1) c ON true
             WHERE upper(btrim(coalesce(i.item ->> 'codigo', ''))) <> upper(btrim(coalesce(c.cod_prod, '')))
                OR v_cants[i.pos] <> round(coalesce(c.cant_pedida, 0)::numeric, 4)
                OR v_precios[i.pos] <> round(coalesce(c.valor_unitario, 0)::numeric, 4)
                OR (btrim(coalesce(i.item ->> 'um', '')) <> ''
                    AND upper(btrim(i.item ->> 'um')) <> upper(btrim(coalesce(c.um, ''))))) THEN
      RAISE EXCEPTION 'La orden % ya tiene pagos, recepciones, movimientos de kardex o guías: solo se admiten correcciones de texto; use una MOD para cambios comerciales', v_nro;
    END IF;
  END IF;

  PERFORM quirsola_interno.exigir_kardex_estable(v_primera.nro_oc,
    (SELECT jsonb_agg(jsonb_build_object('cod_prod', i.item ->> 'codigo', 'no_kardex', v_no_kdx,
                                         'garantia', p_header ->> 'garantia'))
       FROM jsonb_array_elements(p_items) i(item)));

  -- Items change position and count: the unique number/item rule is checked at commit.
  SET CONSTRAINTS bd_control_nro_oc_item_nro_key DEFERRED;
  FOR v_i IN 1 .. v_n LOOP
    v_item := p_items -> (v_i - 1);
    v_linea := NULL;
    SELECT * INTO v_linea FROM bd_control c WHERE c.id = ANY (v_ids)
     ORDER BY c.item_nro, c.id OFFSET v_i - 1 LIMIT 1;
    v_um := upper(btrim(coalesce(v_item ->> 'um', '')));
    IF v_um = '' THEN
      v_um := CASE WHEN v_tipo = 'OS' THEN 'ZZ' ELSE 'NIU' END;  -- as a new order stores it
    END IF;
    IF v_linea.id IS NULL THEN
      INSERT INTO bd_control (item_nro, nro_oc, cant_despachada, total_pagado)
      VALUES (v_i, v_primera.nro_oc, 0, v_pagado::double precision)
      RETURNING * INTO v_linea;
    END IF;
    UPDATE bd_control SET
      item_nro = v_i,
      fecha = p_header ->> 'fecha',
      ruc = p_header ->> 'ruc',
      cliente = p_header ->> 'proveedor',
      proveedor_direccion = p_header ->> 'proveedor_direccion',
      proveedor_ubigeo = p_header ->> 'proveedor_ubigeo',
      cliente_final = p_header ->> 'cliente_final',
      cliente_final_ruc = p_header ->> 'cliente_final_ruc',
      cc_responsable = p_header ->> 'cc_responsable',
      tipo_orden = v_tipo,
      sin_igv = v_sin_igv,
      no_kardex = v_no_kdx,
      proyecto = p_header ->> 'proyecto',
      centro_costo = p_header ->> 'centro_costo',
      cc_referencia = p_header ->> 'cc_referencia',
      contacto = p_header ->> 'contacto',
      telefono_cab = p_header ->> 'telefono',
      cond_pago = p_header ->> 'cond_pago',
      lugar_entrega = p_header ->> 'lugar_entrega',
      lugar_entrega_ubigeo = p_header ->> 'lugar_entrega_ubigeo',
      responsable = p_header ->> 'responsable',
      observacion = p_header ->> 'observacion',
      moneda = p_header ->> 'moneda',
      garantia = p_header ->> 'garantia',
      descuento = v_descuento::double precision,
      total_con_igv = v_total::double precision,
      saldo_pendiente_pago = greatest(v_total - v_pagado, 0)::double precision,
      estado_pago = quirsola_orden_estado_pago_v35(v_total::double precision, v_pagado::double precision),
      oferta_cotizacion = p_header ->> 'oferta',
      solicitante = p_header ->> 'solicitante',
      telefono_pie = p_header ->> 'telefono_pie',
      cod_prod = upper(btrim(coalesce(v_item ->> 'codigo', ''))),
      descripcion = upper(btrim(coalesce(v_item ->> 'descripcion', ''))),
      um = v_um,
      cant_pedida = v_cants[v_i]::double precision,
      saldo_pendiente_despacho = CASE WHEN v_tipo = 'OS' THEN 0
                                      ELSE greatest(v_cants[v_i] - round(coalesce(cant_despachada, 0)::numeric, 4), 0)::double precision END,
      valor_unitario = v_precios[v_i]::double precision,
      tiempo_entrega = upper(btrim(coalesce(v_item ->> 'tiempo_entrega', ''))),
      modelo_codigo = upper(btrim(coalesce(v_item ->> 'modelo', ''))),
      codigo_cot = upper(btrim(coalesce(v_item ->> 'cotizacion', '')))
    WHERE id = v_linea.id;
    v_final := v_final || v_linea.id;
  END LOOP;
  -- Items removed on the page (only possible while nothing was executed).
  DELETE FROM bd_control WHERE id = ANY (v_ids) AND NOT (id = ANY (v_final));
  SET CONSTRAINTS bd_control_nro_oc_item_nro_key IMMEDIATE;

  -- The commitment follows the corrected total.
  UPDATE bd_pagos
     SET total_oc = v_total::double precision,
         saldo_pendiente = v_total::double precision,
         moneda = quirsola_interno.moneda_bd(p_header ->> 'moneda')
   WHERE upper(btrim(nro_orden)) = upper(v_nro) AND tipo_movimiento = 'COMPROMISO'
     AND coalesce(estado, '') <> 'ANULADO';

  PERFORM quirsola_interno.orden_auditar(p_usuario, p_nombre, 'CORRECCIÓN', v_nro,
                                     'Ítems: ' || v_n || ' | Total: ' || round(v_total::numeric, 2));

  RETURN jsonb_build_object('rows', quirsola_orden_filas_v35(v_final), 'total', v_total::double precision);
END
$$;

-- Cancellation: the order's lines are marked ANULADA with nothing left to pay or dispatch. An
-- order with payments or dispatches is refused (the answer's error; a guide not annulled is named),
-- as is one already cancelled or replaced.
CREATE OR REPLACE FUNCTION quirsola_anular_orden_v35(p_nro text, p_motivo text, p_usuario text, p_nombre text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_nro    text := upper(btrim(coalesce(p_nro, '')));
  v_motivo text := btrim(coalesce(p_motivo, ''));
  v_ids    bigint[];
  v_estado text;
  v_guia   text;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF v_nro = '' OR v_motivo = '' THEN
    RETURN jsonb_build_object('ok', false, 'error', 'Falta orden o motivo');
  END IF;
  v_ids := quirsola_orden_ids_v35(v_nro);
  IF cardinality(v_ids) = 0 THEN
    RETURN jsonb_build_object('ok', false, 'error', 'La orden ' || v_nro || ' no existe');
  END IF;
  PERFORM 1 FROM bd_control WHERE id = ANY (v_ids) ORDER BY id FOR UPDATE;
  SELECT upper(coalesce(estado_pago, '')) INTO v_estado
    FROM bd_control WHERE id = ANY (v_ids) ORDER BY item_nro, id LIMIT 1;
  IF v_estado LIKE '%ANULAD%' THEN
    RETURN jsonb_build_object('ok', false, 'error', 'La orden ' || v_nro || ' ya está anulada');
  END IF;
  IF v_estado LIKE '%REEMPLAZAD%' THEN
    RETURN jsonb_build_object('ok', false, 'error',
                              'La orden ' || v_nro || ' fue reemplazada por una MOD; anule la versión vigente');
  END IF;
  -- A guide still standing holds goods of this order, on its lines or on the lines a MOD of it took over.
  SELECT g.nro_guia INTO v_guia FROM bd_guias g
   WHERE g.bd_control_id = ANY (quirsola_interno.lineas_con_historia(v_ids))
     AND position('ANULAD' IN upper(coalesce(g.estado, ''))) = 0
   ORDER BY g.id LIMIT 1;
  IF FOUND THEN
    RETURN jsonb_build_object('ok', false, 'error',
                              'La orden ' || v_nro || ' tiene la guía ' || coalesce(v_guia, '') || ' sin anular; '
                              || 'anule o regularice la guía antes de anular la orden');
  END IF;
  IF quirsola_orden_ejecutada_v35(v_ids) THEN
    RETURN jsonb_build_object('ok', false, 'error',
                              'La orden ' || v_nro || ' tiene pagos, recepciones, movimientos de kardex o guías; '
                              || 'extorne o regularice esos movimientos antes de anularla');
  END IF;

  UPDATE bd_control
     SET estado_pago = 'ANULADA',
         saldo_pendiente_pago = 0,
         saldo_pendiente_despacho = 0
   WHERE id = ANY (v_ids);
  UPDATE bd_pagos SET estado = 'ANULADO', saldo_pendiente = 0
   WHERE upper(btrim(nro_orden)) = v_nro AND coalesce(estado, '') <> 'ANULADO';

  PERFORM quirsola_interno.orden_auditar(p_usuario, p_nombre, 'ANULACIÓN', v_nro, 'Motivo: ' || v_motivo);
  RETURN jsonb_build_object('ok', true, 'nro', v_nro);
END
$$;
