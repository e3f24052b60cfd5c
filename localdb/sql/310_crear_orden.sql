-- Creation of a new order as one transaction: its number, its lines, the treasury commitment
-- that opens its ledger and its audit row, all or nothing.
--
-- The number is the next one of its type, year and series (the same rule as the program's
-- preview: the base before any MOD marker, "-GG" for the GG series, at least five digits): one
-- more than the highest stored and than the highest this function ever handed out, so the number
-- of an order withdrawn after its save is never given to another. It is drawn under a
-- transaction-level advisory lock per series, so two users saving at once queue for the number
-- instead of colliding on it; a crash at any point leaves the whole order or nothing of it.
--
-- p_rows are the lines as the program builds them. What the person entered is taken from them
-- (texts, product, quantity, price, discount, currency, IGV); every figure the order derives is
-- computed here and a caller's value for it is ignored: the number, the item numbers, the type,
-- the line and order amounts (quirsola_interno.montos_orden, the program's montosOrden), nothing
-- dispatched or paid, the whole quantity pending dispatch (none for a service), the whole total
-- pending payment, "PENDIENTE". The commitment is the function's own too (p_compromiso is not
-- read). p_auditoria {usuario, nombre_completo, detalle}. A refusal of the commitment is raised
-- with its own text so the program can name it; a refused audit row does not undo the order, as
-- an audit row the program writes itself never changes the outcome.

-- The highest number of each series ever handed out ("OC-2026-" and "OC-2026-GG" are two series).
CREATE TABLE IF NOT EXISTS quirsola_interno.numeros_orden (
  serie  text PRIMARY KEY,
  ultimo numeric NOT NULL
);

-- What numbering counts of a stored order number: its series ("OC-2026-", "OC-2026-GG") and its
-- number, for a base "OC-2026-00012" or "OC-2026-12-GG" (any MOD suffix aside); NULL for any other
-- text. Both index bd_control (545), so a save finds its series' highest number at once.
CREATE OR REPLACE FUNCTION quirsola_interno.orden_partes(p_nro text, OUT serie text, OUT numero numeric)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v_base  text := quirsola_oc_base(p_nro);
  v_gg    boolean := right(v_base, 3) = '-GG';
  v_resto text;
BEGIN
  IF v_base !~ '^(OC|OS)-[0-9]{4}-' THEN
    RETURN;
  END IF;
  v_resto := substr(v_base, 9);
  v_resto := btrim(CASE WHEN v_gg THEN left(v_resto, -3) ELSE v_resto END, E'- \t\r\n');
  IF v_resto ~ '^[0-9]{1,18}$' THEN
    serie := left(v_base, 8) || CASE WHEN v_gg THEN 'GG' ELSE '' END;
    numero := v_resto::numeric;
  END IF;
END
$$;
CREATE OR REPLACE FUNCTION quirsola_interno.orden_serie(p_nro text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT (quirsola_interno.orden_partes(p_nro)).serie $$;
CREATE OR REPLACE FUNCTION quirsola_interno.orden_numero(p_nro text) RETURNS numeric
LANGUAGE sql IMMUTABLE AS $$ SELECT (quirsola_interno.orden_partes(p_nro)).numero $$;

-- A figure as the person entered it: a JSON number (absent or null counts as 0) with at most
-- p_decimales decimals as written; p_que names it in the refusal ("La cantidad del ítem 2").
CREATE OR REPLACE FUNCTION quirsola_interno.cifra_entrada(p_valor jsonb, p_decimales integer, p_que text)
RETURNS numeric LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v numeric;
BEGIN
  IF p_valor IS NULL OR jsonb_typeof(p_valor) = 'null' THEN
    RETURN 0;
  END IF;
  IF jsonb_typeof(p_valor) <> 'number' THEN
    RAISE EXCEPTION '% no es un número', p_que;
  END IF;
  v := p_valor::numeric;
  IF scale(trim_scale(v)) > p_decimales THEN
    RAISE EXCEPTION '% admite hasta % decimales (%)', p_que, p_decimales, v;
  END IF;
  RETURN v;
END
$$;

-- The amounts of an order, in the currency at two decimals, as the program's montosOrden
-- computes them for the form, the document and its workbook: each item's value (quantity ×
-- price, four decimals each) rounded to cents on its own, halves away from zero; the subtotal
-- their sum less the discount, never below 0; the IGV 18 % of the subtotal rounded the same way
-- (none without IGV); the total subtotal + IGV.
CREATE OR REPLACE FUNCTION quirsola_interno.montos_orden(p_cantidades numeric[], p_precios numeric[],
                                                         p_descuento numeric, p_sin_igv boolean,
                                                         OUT suma numeric, OUT subtotal numeric,
                                                         OUT igv numeric, OUT total numeric)
LANGUAGE sql IMMUTABLE AS $$
  WITH m AS (
    SELECT coalesce((SELECT sum(round(c * p, 2)) FROM unnest(p_cantidades, p_precios) AS i(c, p)), 0) AS suma
  ), s AS (
    SELECT m.suma, greatest(m.suma - round(coalesce(p_descuento, 0), 2), 0) AS subtotal FROM m
  )
  SELECT s.suma, s.subtotal, CASE WHEN p_sin_igv THEN 0 ELSE round(s.subtotal * 0.18, 2) END,
         s.subtotal + CASE WHEN p_sin_igv THEN 0 ELSE round(s.subtotal * 0.18, 2) END
    FROM s;
$$;

-- The items of an order as entered (p_items a JSON list; p_cantidad and p_precio the keys of the
-- quantity and the price), in their order: a quantity above 0 and a price not below 0, each with
-- at most four decimals, or the item is refused with the program's own texts.
CREATE OR REPLACE FUNCTION quirsola_interno.items_entrada(p_items jsonb, p_cantidad text, p_precio text)
RETURNS TABLE (pos integer, cantidad numeric, precio numeric)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v_item record;
BEGIN
  FOR v_item IN SELECT i.item, i.pos FROM jsonb_array_elements(p_items) WITH ORDINALITY AS i(item, pos) ORDER BY i.pos LOOP
    IF jsonb_typeof(v_item.item) <> 'object' THEN
      RAISE EXCEPTION 'Ítem % incompleto', v_item.pos;
    END IF;
    pos := v_item.pos;
    cantidad := quirsola_interno.cifra_entrada(v_item.item -> p_cantidad, 4, 'La cantidad del ítem ' || v_item.pos);
    precio := quirsola_interno.cifra_entrada(v_item.item -> p_precio, 4, 'El precio del ítem ' || v_item.pos);
    IF cantidad <= 0 OR precio < 0 THEN
      RAISE EXCEPTION 'Ítem % incompleto', v_item.pos;
    END IF;
    RETURN NEXT;
  END LOOP;
END
$$;

-- The discount as entered: money, at most two decimals, never negative and never past the sum of
-- the items (equal is accepted: the total is then 0).
CREATE OR REPLACE FUNCTION quirsola_interno.descuento_entrada(p_valor jsonb, p_suma numeric)
RETURNS numeric LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v numeric := quirsola_interno.cifra_entrada(p_valor, 2, 'El descuento');
BEGIN
  IF v < 0 THEN
    RAISE EXCEPTION 'El descuento no puede ser negativo';
  END IF;
  IF v > p_suma THEN
    RAISE EXCEPTION 'El descuento no puede superar el subtotal';
  END IF;
  RETURN v;
END
$$;

-- Whether an order line bears no IGV: its boolean, or for a line stored without one the marker
-- the program adds to its guarantee (the document reads it the same way).
CREATE OR REPLACE FUNCTION quirsola_interno.linea_sin_igv(p_sin_igv boolean, p_garantia text)
RETURNS boolean LANGUAGE sql IMMUTABLE AS $$
  SELECT coalesce(p_sin_igv, position('[SIN-IGV]' IN upper(coalesce(p_garantia, ''))) > 0)
$$;

-- The ledger's currency of an order's moneda text ("USD" or "PEN"), as the program's monedaBD.
CREATE OR REPLACE FUNCTION quirsola_interno.moneda_bd(p_moneda text)
RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN upper(coalesce(p_moneda, '')) LIKE '%DOL%' OR upper(coalesce(p_moneda, '')) LIKE '%USD%'
                   OR position('$' IN coalesce(p_moneda, '')) > 0 THEN 'USD' ELSE 'PEN' END
$$;

-- What the person entered of an order's amounts, read from the lines the program builds (p_rows,
-- a JSON list of bd_control rows): each item's quantity and price, in the list's order, and the
-- order's discount and IGV, which are one for all its lines (its first line's; lines that differ
-- in them or in the currency are refused), with the total they make.
CREATE OR REPLACE FUNCTION quirsola_interno.montos_filas(p_rows jsonb, OUT cantidades numeric[], OUT precios numeric[],
                                                         OUT descuento numeric, OUT sin_igv boolean, OUT total numeric)
LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_primera bd_control;
  v_suma    numeric;
BEGIN
  IF EXISTS (SELECT 1 FROM jsonb_array_elements(p_rows) r WHERE jsonb_typeof(r) <> 'object') THEN
    RAISE EXCEPTION 'La orden trae un ítem inválido';
  END IF;
  v_primera := jsonb_populate_record(NULL::bd_control, p_rows -> 0);
  sin_igv := quirsola_interno.linea_sin_igv(v_primera.sin_igv, v_primera.garantia);
  IF EXISTS (SELECT 1 FROM jsonb_populate_recordset(NULL::bd_control, p_rows) r
              WHERE quirsola_interno.linea_sin_igv(r.sin_igv, r.garantia) IS DISTINCT FROM montos_filas.sin_igv
                 OR r.moneda IS DISTINCT FROM v_primera.moneda
                 OR r.descuento IS DISTINCT FROM v_primera.descuento) THEN
    RAISE EXCEPTION 'Los ítems de la orden no coinciden en el descuento, la moneda o el IGV';
  END IF;
  -- Quantities and prices the kardex and the books can hold, and the amounts they make.
  SELECT array_agg(i.cantidad ORDER BY i.pos), array_agg(i.precio ORDER BY i.pos) INTO cantidades, precios
    FROM quirsola_interno.items_entrada(p_rows, 'cant_pedida', 'valor_unitario') i;
  SELECT m.suma INTO v_suma FROM quirsola_interno.montos_orden(cantidades, precios, 0, true) m;
  descuento := quirsola_interno.descuento_entrada(p_rows -> 0 -> 'descuento', v_suma);
  SELECT m.total INTO total
    FROM quirsola_interno.montos_orden(cantidades, precios, montos_filas.descuento, montos_filas.sin_igv) m;
END
$$;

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
  v_primera   bd_control;
  v_descuento numeric;
  v_total     numeric;
  v_cant      numeric[];
  v_precio    numeric[];
  v_ultimo    numeric;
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
  SELECT m.cantidades, m.precios, m.descuento, m.total INTO v_cant, v_precio, v_descuento, v_total
    FROM quirsola_interno.montos_filas(p_rows) m;
  v_primera := jsonb_populate_record(NULL::bd_control, p_rows -> 0);

  v_pre := v_tipo || '-' || lpad(p_anio::text, 4, '0') || '-';
  PERFORM pg_advisory_xact_lock(hashtext('quirsola_nro_orden:' || v_pre || CASE WHEN v_gg THEN 'GG' ELSE '' END));
  -- One more than the highest stored in the series (read by its index, not over every line) and
  -- than the highest ever handed out, withdrawn or not.
  SELECT coalesce(max(quirsola_interno.orden_numero(nro_oc)), 0) + 1 INTO v_sig
    FROM bd_control
   WHERE quirsola_interno.orden_serie(nro_oc) = v_pre || CASE WHEN v_gg THEN 'GG' ELSE '' END;
  SELECT n.ultimo INTO v_ultimo FROM quirsola_interno.numeros_orden n
   WHERE n.serie = v_pre || CASE WHEN v_gg THEN 'GG' ELSE '' END;
  v_sig := greatest(v_sig, coalesce(v_ultimo, 0) + 1);
  INSERT INTO quirsola_interno.numeros_orden (serie, ultimo)
  VALUES (v_pre || CASE WHEN v_gg THEN 'GG' ELSE '' END, v_sig)
  ON CONFLICT (serie) DO UPDATE SET ultimo = EXCLUDED.ultimo;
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
    SELECT f.pos, v_nro, r.fecha, r.ruc, r.cliente, r.proveedor_direccion, r.cliente_final,
           r.cliente_final_ruc, r.cc_responsable, v_tipo, r.sin_igv, r.no_kardex, r.proyecto,
           r.centro_costo, r.cc_referencia, r.cod_prod, r.descripcion, r.um, v_cant[f.pos]::double precision, 0,
           CASE WHEN v_tipo = 'OS' THEN 0 ELSE v_cant[f.pos]::double precision END,
           r.contacto, r.cond_pago, r.lugar_entrega, r.lugar_entrega_ubigeo,
           r.proveedor_ubigeo, r.observacion, r.moneda, r.garantia, r.tiempo_entrega, r.modelo_codigo,
           v_precio[f.pos]::double precision, r.codigo_cot, 0, v_total::double precision, 'PENDIENTE',
           v_descuento::double precision, v_total::double precision, r.telefono_cab, r.oferta_cotizacion,
           r.responsable, r.solicitante, r.telefono_pie
      FROM jsonb_array_elements(p_rows) WITH ORDINALITY AS f(fila, pos),
           LATERAL jsonb_populate_record(NULL::bd_control, f.fila) r
     ORDER BY f.pos
    RETURNING id
  )
  SELECT array_agg(id ORDER BY id) INTO v_ids FROM ins;

  -- The commitment opens the ledger with the whole total pending.
  BEGIN
    INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion,
                          observacion, tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor,
                          monto_retencion_detraccion, estado, usuario)
    VALUES (v_primera.fecha, v_nro, quirsola_interno.moneda_bd(v_primera.moneda), v_total::double precision, 0,
            v_total::double precision, '', 'GENERADO AUTOMÁTICAMENTE AL EMITIR ' || v_nro, 'COMPROMISO', '', 0, 0, 0,
            'PENDIENTE', quirsola_interno.quien_actua(p_auditoria ->> 'usuario'))
    RETURNING id INTO v_pago;
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION 'Compromiso de Tesorería no registrado: %', SQLERRM;
  END;
  BEGIN
    INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
    VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'),
            coalesce(p_auditoria ->> 'usuario', ''), coalesce(p_auditoria ->> 'nombre_completo', ''),
            'ÓRDENES OC/OS', 'CREACIÓN', v_nro,
            left(coalesce(p_auditoria ->> 'detalle', ''), quirsola_interno.auditoria_limite('detalle')))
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
     -- Only what the database's own functions recorded counts: a row the program wrote itself
     -- (quirsola_registrar_auditoria) names no movement of the order.
     OR EXISTS (SELECT 1 FROM bd_auditoria a WHERE a.documento_ref = v_nro AND a.id > p_auditoria_id
                   AND a.modulo = ANY (quirsola_interno.modulos_de_la_base())) THEN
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
