-- The firm's volume after some more years, for bench/pages_at_volume.sh: 2,000 projects, 20,000
-- orders of 5 lines (100,000 order lines, every order current, one cost centre per order),
-- 60,000 guide rows, 40,000 receptions and 10,000 payments. Dates are dd/mm/yyyy with two-digit
-- day and month. Loaded into an empty throw-away database.
BEGIN;

INSERT INTO bd_proyectos (nro, cc, tipo_mercado, vendedor, ruc_dni, cliente, proyecto_hvac, soles, dolares,
  total_ventas, margen_inicial, margen_final, fecha_venta, fecha_creacion_cc, responsable)
SELECT i::text, '5' || lpad(i::text, 5, '0') || '-AB-2025', 'MINERIA', 'VENDEDOR ' || (i % 20),
  '20' || lpad(i::text, 9, '0'), 'CLIENTE ' || (i % 300) || ' S.A.C.', 'PROYECTO ' || i, i * 10.5, 0, i * 10.5,
  0.2, 0, lpad((i % 28 + 1)::text, 2, '0') || '/02/2025', lpad((i % 28 + 1)::text, 2, '0') || '/01/2025', 'RESP'
FROM generate_series(1, 2000) i;

-- Order o (0..19999) has lines 1..5, all charged to the cost centre of project o % 2000 + 1.
INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cc_referencia, cod_prod,
  descripcion, um, cant_pedida, cant_despachada, saldo_pendiente_despacho, contacto, cond_pago, lugar_entrega,
  lugar_entrega_ubigeo, proveedor_ubigeo, proveedor_direccion, cliente_final, cliente_final_ruc, cc_responsable,
  tipo_orden, sin_igv, no_kardex, observacion, moneda, garantia, tiempo_entrega, modelo_codigo, valor_unitario,
  codigo_cot, total_pagado, saldo_pendiente_pago, estado_pago, descuento, total_con_igv, telefono_cab,
  oferta_cotizacion, responsable, solicitante, telefono_pie)
SELECT l, CASE WHEN o % 4 = 3 THEN 'OS' ELSE 'OC' END || '-2025-' || lpad(o::text, 5, '0'),
  lpad((o % 28 + 1)::text, 2, '0') || '/' || lpad((o % 12 + 1)::text, 2, '0') || '/2025',
  '20100' || lpad((o % 200)::text, 6, '0'), 'PROVEEDOR ' || (o % 200) || ' S.A.C.', 'PROYECTO ' || (o % 2000 + 1),
  '5' || lpad((o % 2000 + 1)::text, 5, '0') || '-AB-2025', '', 'PRD' || lpad(((o * 5 + l) % 900)::text, 6, '0'),
  'DESCRIPCION DEL PRODUCTO ' || ((o * 5 + l) % 900), 'NIU', 10, 4, 6, 'CONTACTO ' || (o % 50), 'CREDITO 30 DIAS',
  'ALMACEN LIMA', '150101', '150101', 'AV. PRINCIPAL ' || (o % 200), 'CLIENTE ' || (o % 300) || ' S.A.C.',
  '20' || lpad((o % 2000 + 1)::text, 9, '0'), 'RESP', CASE WHEN o % 4 = 3 THEN 'OS' ELSE 'OC' END, false, false,
  'OBSERVACION', CASE WHEN o % 5 = 0 THEN 'USD' ELSE 'SOLES' END, '12 MESES', '5 DIAS', 'MODELO', 99.5, 'COT-1',
  CASE WHEN o % 2 = 0 THEN 590 ELSE 0 END, CASE WHEN o % 2 = 0 THEN 590 ELSE 1180 END,
  CASE WHEN o % 2 = 0 THEN 'PARCIAL' ELSE 'PENDIENTE' END, 0, 1180, '999999999', 'OF-1', 'RESPONSABLE',
  'SOLICITANTE', '999999999'
FROM generate_series(0, 19999) o, generate_series(1, 5) l;

-- Guide g (0..19999) despatches lines 1..3 of order g (60,000 rows).
INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, bd_control_id, estado,
  estado_sunat, punto_partida, punto_llegada, destinatario_ruc, destinatario_nombre, proyecto, centro_costo,
  motivo_traslado, peso_total, fecha_entrega, modalidad_transporte, transportista_ruc, transportista_razon, placa,
  conductor_doc, detalle_json)
SELECT 'T001-' || lpad((c.id / 5 + 1)::text, 8, '0'), c.fecha, c.nro_oc, c.cod_prod, 4, c.id, 'EMITIDA',
  'ACEPTADA SUNAT', 'AV. PRINCIPAL 123 LIMA', 'OBRA ' || c.proyecto, c.cliente_final_ruc, c.cliente_final,
  c.proyecto, c.centro_costo, 'VENTA', 12.5, '2025-03-15', 'PRIVADO', '', '', 'ABC123', '12345678',
  jsonb_build_object('item', c.item_nro, 'descripcion', c.descripcion, 'um', c.um)
FROM bd_control c WHERE c.item_nro <= 3;

-- Receptions: lines 1..2 of every order (40,000 rows), one entry note per order.
INSERT INTO bd_almacen_movimientos (nia, fecha, fecha_hora, nro_oc, bd_control_id, ruc_proveedor, proveedor,
  guia_proveedor, factura_proveedor, centro_costo, proyecto, codigo_producto, descripcion, um, cantidad,
  costo_unitario, moneda, responsable, estado, creado_por)
SELECT 'NIA-2025-' || lpad((c.id / 5 + 1)::text, 6, '0'), c.fecha, c.fecha || ' 10:15:00', c.nro_oc, c.id, c.ruc,
  c.cliente, 'G001-' || c.id, 'F001-' || c.id, c.centro_costo, c.proyecto, c.cod_prod, c.descripcion, c.um, 4, 99.5,
  c.moneda, 'ALMACENERO', 'REGISTRADO', 'ADMIN'
FROM bd_control c WHERE c.item_nro <= 2;

-- Payments: one for each of the first 10,000 orders.
INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion, observacion,
  tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor, monto_retencion_detraccion, estado, usuario)
SELECT lpad((o % 28 + 1)::text, 2, '0') || '/' || lpad((o % 12 + 1)::text, 2, '0') || '/2025',
  CASE WHEN o % 4 = 3 THEN 'OS' ELSE 'OC' END || '-2025-' || lpad(o::text, 5, '0'),
  CASE WHEN o % 5 = 0 THEN 'USD' ELSE 'PEN' END, 1180, 590, 590, 'OP-' || o, 'ABONO', 'PAGO', 'TRANSFERENCIA', 0, 590,
  0, 'REGISTRADO', 'ADMIN'
FROM generate_series(0, 9999) o;

COMMIT;
-- As a database that has been in use: vacuumed (its rows' visibility settled, so the first reads
-- do not write it) and its statistics taken, with nothing left for the autovacuum to do while the
-- pages are timed.
VACUUM (ANALYZE);
CHECKPOINT;
