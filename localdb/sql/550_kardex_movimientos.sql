-- Internal kardex movements: one call records an internal entry note (NI), an internal exit note
-- (NS) or a direct delivery (an NI and an NS of the same quantities sharing vinculo_directo) for
-- lines of one purchase order, as one transaction.
--
-- Serialisation: every call first takes the stock lock of each product code of the order's lines
-- (quirsola_interno.bloquear_existencias), then locks the order's lines (FOR UPDATE, id order).
-- Two movements therefore never read the same pending quantity or the same code's stock at once,
-- so together they can never enter more than an order line asks for nor take out more than the
-- stock of a product code, while movements of other products go on beside them. A note number is
-- drawn under a transaction-level advisory lock per kind and year, taken last, so the numbers
-- derived from the stored ones are unique.
--
-- Checks against the order (refusals are RAISE EXCEPTION, answered 400 by the REST layer):
--   the order exists under exactly that number (trimmed, upper case), is an OC and is not marked
--   NO-KARDEX (boolean no_kardex decides when it is one, else garantia); each item names a line
--   of that order with a product code that is not a service (SRV-) and a line not marked
--   NO-KARDEX (no_kardex true or garantia containing NO-KARDEX); the line's order version is
--   current: not cancelled or replaced and no newer version (higher MOD number) of the same order,
--   as for warehouse receptions, so the same goods never enter through an old version and its MOD;
--   INGRESO and DIRECTO: per line, the quantity may not exceed the pending entry (ordered less
--   what ACTIVO receptions and ACTIVO internal entries already brought in, on the line and on the
--   lines it took over in earlier versions of the order; quirsola_interno.ingresado_linea);
--   SALIDA: per product code, the quantity may not exceed the stock the kardex computes from
--   receptions, internal movements, returns and guides over all orders, summed in decimal
--   (quirsola_interno.kardex_existencias, under its lock quirsola_interno.bloquear_existencias);
--   quantities keep at most four decimals.
-- Repeated ids in one call are added together before the checks.
--
-- Note numbers: "NI-" or "NS-", the year of the movement date, "-" and a sequence of at least
-- five digits, one more than the highest stored one of that kind and year.
-- vinculo_directo of a direct delivery: "ED-" followed by the number of its entry note.

CREATE OR REPLACE FUNCTION quirsola_kardex_siguiente_documento(p_prefijo text, p_anio text)
RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_max bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  PERFORM pg_advisory_xact_lock(hashtextextended('quirsola_nota_kardex:' || p_prefijo || '-' || p_anio, 0));
  SELECT coalesce(max(substring(documento FROM '^' || p_prefijo || '-' || p_anio || '-([0-9]{1,18})$')::bigint), 0)
    INTO v_max
    FROM bd_kardex_movimientos
   WHERE documento LIKE p_prefijo || '-' || p_anio || '-%';
  RETURN p_prefijo || '-' || p_anio || '-' || lpad((v_max + 1)::text, 5, '0');
END
$$;

-- The stock of one product code (trimmed, upper case) over all orders, as the kardex reads it
-- (quirsola_interno.kardex_existencias), in decimal and with no trailing zeros.
DROP FUNCTION IF EXISTS quirsola_kardex_stock_codigo(text);
CREATE FUNCTION quirsola_kardex_stock_codigo(p_codigo text)
RETURNS numeric
LANGUAGE sql STABLE AS $$
  SELECT trim_scale(coalesce(sum(e.cantidad), 0))
    FROM quirsola_interno.kardex_existencias(quirsola_interno.codigos_existencias(ARRAY[p_codigo])) e
$$;

-- The product codes of the order's lines that a movement's items name (their ids, read as the
-- items are checked later): the stock locks a movement takes.
CREATE OR REPLACE FUNCTION quirsola_interno.codigos_movimiento(p_nro text, p_items jsonb)
RETURNS text[] LANGUAGE sql STABLE AS $$
  SELECT ARRAY(SELECT c.cod_prod FROM bd_control c
                WHERE upper(btrim(c.nro_oc)) = p_nro
                  AND c.id IN (SELECT (i ->> 'id')::numeric FROM jsonb_array_elements(p_items) i
                                WHERE jsonb_typeof(i -> 'id') = 'number'))
$$;

CREATE OR REPLACE FUNCTION quirsola_registrar_movimiento_kardex(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  -- Quantities are stored as double precision; a sum may be off in the last bits.
  c_tolerancia constant double precision := 1e-9;
  v_tipo      text;
  v_fecha     text;
  v_anio      text;
  v_nro       text;
  v_usuario   text;
  v_destino   text;
  v_primera   bd_control%ROWTYPE;
  v_linea     bd_control%ROWTYPE;
  v_kind      text;
  v_item      jsonb;
  v_id        bigint;
  v_cant      double precision;
  v_pedidas   jsonb := '{}'::jsonb;   -- line id -> summed quantity, in first-seen order below
  v_orden_ids bigint[] := '{}';
  v_codigo    text;
  v_recibido  double precision;
  v_pendiente double precision;
  v_stock     numeric;
  v_salida    numeric;
  v_por_cod   jsonb := '{}'::jsonb;   -- product code -> summed exit quantity, in decimal
  v_doc       text := '';
  v_doc_sal   text := '';
  v_vinculo   text := '';
  v_n         integer := 0;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  -- A submission repeated with its form's key gets the first one's answer and writes nothing; the
  -- audit row the program describes is written with the write.
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_registrar_movimiento_kardex', p_payload ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_registrar_movimiento_kardex', p_payload ->> 'clave_envio',
                                                   quirsola_interno.auditar('KARDEX / CONTROL DE MATERIALES', upper(btrim(coalesce(p_payload ->> 'tipo', ''))),
                                                                            '{documento}', p_payload -> 'auditoria',
                                                                            quirsola_registrar_movimiento_kardex(p_payload - 'clave_envio' - 'auditoria')),
                                                   p_payload ->> 'usuario'));
  END IF;
  IF p_payload IS NULL OR jsonb_typeof(p_payload) <> 'object' THEN
    RAISE EXCEPTION 'Datos del movimiento inválidos';
  END IF;
  v_tipo := upper(btrim(coalesce(p_payload ->> 'tipo', '')));
  IF v_tipo NOT IN ('INGRESO', 'SALIDA', 'DIRECTO') THEN
    RAISE EXCEPTION 'Tipo inválido';
  END IF;
  v_fecha := btrim(coalesce(p_payload ->> 'fecha', ''));
  IF v_fecha !~ '^[0-9]{2}/[0-9]{2}/[0-9]{4}$' THEN
    RAISE EXCEPTION 'Fecha inválida (use dd/mm/aaaa)';
  END IF;
  v_anio := right(v_fecha, 4);
  v_nro := upper(btrim(coalesce(p_payload ->> 'nro_oc', '')));
  IF v_nro = '' THEN
    RAISE EXCEPTION 'Falta OC';
  END IF;
  v_usuario := btrim(coalesce(quirsola_interno.quien_actua(p_payload ->> 'usuario'), ''));
  IF v_usuario = '' THEN
    RAISE EXCEPTION 'Falta el usuario que registra el movimiento';
  END IF;
  IF jsonb_typeof(p_payload -> 'items') IS DISTINCT FROM 'array' OR jsonb_array_length(p_payload -> 'items') = 0 THEN
    RAISE EXCEPTION 'Ingrese al menos una cantidad';
  END IF;

  -- The stock locks of the codes of the lines named, then the lines; a code changed on one of them
  -- since it was read is locked too (a no-op for the others).
  PERFORM quirsola_interno.bloquear_existencias(quirsola_interno.codigos_movimiento(v_nro, p_payload -> 'items'));
  PERFORM 1 FROM bd_control WHERE upper(btrim(nro_oc)) = v_nro ORDER BY id FOR UPDATE;
  PERFORM quirsola_interno.bloquear_existencias(quirsola_interno.codigos_movimiento(v_nro, p_payload -> 'items'));

  SELECT * INTO v_primera FROM bd_control WHERE upper(btrim(nro_oc)) = v_nro ORDER BY item_nro, id LIMIT 1;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'OC no encontrada: %', v_nro;
  END IF;
  v_kind := upper(btrim(coalesce(v_primera.tipo_orden, '')));
  IF v_kind = '' THEN
    v_kind := CASE WHEN v_nro LIKE 'OS-%' THEN 'OS' ELSE 'OC' END;
  END IF;
  IF v_kind <> 'OC' THEN
    RAISE EXCEPTION 'Los servicios no generan Kardex. Seleccione una OC de productos/materiales.';
  END IF;
  IF (v_primera.no_kardex IS NOT NULL AND v_primera.no_kardex)
     OR (v_primera.no_kardex IS NULL AND position('NO-KARDEX' IN upper(coalesce(v_primera.garantia, ''))) > 0) THEN
    RAISE EXCEPTION 'Esta OC está marcada NO-KARDEX';
  END IF;

  -- Items: whole-number ids, quantities above 0, summed per line.
  FOR v_item IN SELECT value FROM jsonb_array_elements(p_payload -> 'items') LOOP
    IF jsonb_typeof(v_item) <> 'object'
       OR jsonb_typeof(v_item -> 'id') IS DISTINCT FROM 'number'
       OR jsonb_typeof(v_item -> 'cantidad') IS DISTINCT FROM 'number' THEN
      RAISE EXCEPTION 'Ítem inválido';
    END IF;
    IF (v_item ->> 'id')::numeric <> trunc((v_item ->> 'id')::numeric) THEN
      RAISE EXCEPTION 'Ítem inválido';
    END IF;
    v_id := (v_item ->> 'id')::bigint;
    v_cant := (v_item ->> 'cantidad')::double precision;
    IF NOT (v_cant > 0) THEN
      RAISE EXCEPTION 'La cantidad debe ser mayor a cero';
    END IF;
    PERFORM quirsola_interno.exigir_decimales(v_cant, 4, 'La cantidad');
    IF NOT v_pedidas ? v_id::text THEN
      v_orden_ids := v_orden_ids || v_id;
    END IF;
    v_pedidas := jsonb_set(v_pedidas, ARRAY[v_id::text],
                           to_jsonb(coalesce((v_pedidas ->> v_id::text)::double precision, 0) + v_cant));
  END LOOP;

  -- Checks of every line before anything is written.
  FOREACH v_id IN ARRAY v_orden_ids LOOP
    v_cant := (v_pedidas ->> v_id::text)::double precision;
    SELECT * INTO v_linea FROM bd_control WHERE id = v_id AND upper(btrim(nro_oc)) = v_nro;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'El ítem % no pertenece a la OC %', v_id, v_nro;
    END IF;
    v_codigo := upper(btrim(coalesce(v_linea.cod_prod, '')));
    IF v_codigo = '' OR v_codigo LIKE 'SRV-%' THEN
      RAISE EXCEPTION 'El ítem % de la OC no es un producto inventariable', coalesce(v_linea.item_nro::text, v_id::text);
    END IF;
    IF v_linea.no_kardex IS TRUE OR position('NO-KARDEX' IN upper(coalesce(v_linea.garantia, ''))) > 0 THEN
      RAISE EXCEPTION 'El ítem % de la OC está marcado NO-KARDEX', coalesce(v_linea.item_nro::text, v_id::text);
    END IF;
    PERFORM quirsola_interno.exigir_version_vigente(v_linea.nro_oc, v_linea.estado_pago, v_nro, 'movimientos de kardex');
    IF v_tipo IN ('INGRESO', 'DIRECTO') THEN
      v_recibido := quirsola_interno.ingresado_linea(v_id);
      v_pendiente := greatest(coalesce(v_linea.cant_pedida, 0) - v_recibido, 0);
      IF v_cant > v_pendiente + c_tolerancia THEN
        RAISE EXCEPTION 'Ítem % (%): la cantidad % supera el pendiente de ingreso %',
          coalesce(v_linea.item_nro::text, v_id::text), v_codigo, v_cant, v_pendiente;
      END IF;
    ELSE
      v_por_cod := jsonb_set(v_por_cod, ARRAY[v_codigo],
                             to_jsonb(coalesce((v_por_cod ->> v_codigo)::numeric, 0) + v_cant::numeric));
    END IF;
  END LOOP;
  IF v_tipo = 'SALIDA' THEN
    FOR v_codigo, v_salida IN SELECT key, value::text::numeric FROM jsonb_each(v_por_cod) LOOP
      v_stock := quirsola_kardex_stock_codigo(v_codigo);
      IF v_salida > v_stock THEN
        RAISE EXCEPTION 'Producto %: la cantidad % supera el stock disponible %', v_codigo, v_salida::double precision,
          greatest(v_stock, 0)::double precision;
      END IF;
    END LOOP;
  END IF;

  IF v_tipo IN ('INGRESO', 'DIRECTO') THEN
    v_doc := quirsola_kardex_siguiente_documento('NI', v_anio);
  END IF;
  IF v_tipo = 'SALIDA' THEN
    v_doc := quirsola_kardex_siguiente_documento('NS', v_anio);
  END IF;
  IF v_tipo = 'DIRECTO' THEN
    v_doc_sal := quirsola_kardex_siguiente_documento('NS', v_anio);
    v_vinculo := 'ED-' || v_doc;
  END IF;
  v_destino := btrim(coalesce(p_payload ->> 'destino', ''));

  FOREACH v_id IN ARRAY v_orden_ids LOOP
    v_cant := (v_pedidas ->> v_id::text)::double precision;
    SELECT * INTO v_linea FROM bd_control WHERE id = v_id;
    INSERT INTO bd_kardex_movimientos (documento, tipo, vinculo_directo, item_nro, fecha, nro_oc, bd_control_id,
        ruc_proveedor, proveedor, guia_proveedor, factura_proveedor, centro_costo, proyecto, destino,
        codigo_producto, descripcion, um, cantidad, costo_unitario, moneda, responsable, observacion, estado, creado_por)
    SELECT d.documento, d.tipo, v_vinculo, v_linea.item_nro, v_fecha, v_nro, v_id,
        v_linea.ruc, v_linea.cliente, coalesce(p_payload ->> 'guia_proveedor', ''), coalesce(p_payload ->> 'factura_proveedor', ''),
        v_linea.centro_costo, v_linea.proyecto,
        CASE WHEN v_destino = '' THEN coalesce(v_linea.lugar_entrega, '') ELSE p_payload ->> 'destino' END,
        upper(btrim(v_linea.cod_prod)), v_linea.descripcion, v_linea.um, v_cant, coalesce(v_linea.valor_unitario, 0),
        v_linea.moneda, coalesce(p_payload ->> 'responsable', ''), coalesce(p_payload ->> 'observacion', ''), 'ACTIVO', v_usuario
      FROM (VALUES (v_doc, CASE WHEN v_tipo = 'SALIDA' THEN 'SALIDA' ELSE 'INGRESO' END, 1),
                   (v_doc_sal, 'SALIDA', 2)) AS d(documento, tipo, orden)
     WHERE d.documento <> ''
     ORDER BY d.orden;
    v_n := v_n + 1;
  END LOOP;

  RETURN jsonb_build_object('documento', v_doc, 'documento_salida', v_doc_sal,
                            'vinculo_directo', CASE WHEN v_vinculo = '' THEN NULL ELSE to_jsonb(v_vinculo) END,
                            'items', v_n);
END
$$;
