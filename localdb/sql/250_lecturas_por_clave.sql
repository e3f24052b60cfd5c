-- The reads by key of a save or a one-order look-up: the rows of a few cost centres and of every
-- version of a few orders, by the indexes on quirsola_interno.clave_laxa, where the whole catalogue
-- read every project and every order line to use a few of them. The program asks with the forms
-- its keys begin with (masterdata/catalogo.cpp) and keeps what its own rules match. Each starts
-- with its caller's check, the very check of the tables' row policies, and then reads with the
-- owner's rights (900_grants.sql): under a row policy the planner may not use a range over a
-- function of the row before the policy, and read every row to find a few.
--
-- The rows whose form begins with a prefix are one range of an index: the forms hold nothing past
-- 'Z', so every form that begins with p lies between p and p || '['. Each prefix is read by a
-- statement of its own, planned for that prefix: one statement over all of them was planned for
-- ranges of unknown size, and read the whole table.

-- The bd_proyectos rows of the cost centres, newest first.
CREATE OR REPLACE FUNCTION quirsola_proyectos_por_clave(p_centros text[])
RETURNS json LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_ids     bigint[] := '{}';
  v_prefijo text;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  FOREACH v_prefijo IN ARRAY coalesce(p_centros, '{}') LOOP
    v_ids := v_ids || ARRAY(SELECT p.id FROM bd_proyectos p
                             WHERE quirsola_interno.clave_laxa(p.cc) ~>=~ v_prefijo
                               AND quirsola_interno.clave_laxa(p.cc) ~<~ (v_prefijo || '['));
  END LOOP;
  RETURN (SELECT coalesce(json_agg(c ORDER BY c.id DESC), '[]'::json)
            FROM (SELECT p.id, p.cc, p.tipo_mercado, p.vendedor, p.ruc_dni, p.cliente, p.proyecto_hvac, p.soles,
                         p.dolares, p.total_ventas, p.margen_inicial, p.margen_final, p.fecha_venta,
                         p.fecha_creacion_cc, p.responsable
                    FROM bd_proyectos p WHERE p.id = ANY (v_ids)) c);
END
$$;

-- The order lines charged to the cost centres, and every line of every version of their orders and
-- of the orders asked (p_ordenes: the forms of their base numbers), newest first. A version's base
-- is its number before "MOD" (quirsola_interno.base_laxa).
CREATE OR REPLACE FUNCTION quirsola_lineas_por_clave(p_centros text[], p_ordenes text[])
RETURNS json LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_bases   text[] := coalesce(p_ordenes, '{}');
  v_ids     bigint[] := '{}';
  v_prefijo text;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  FOREACH v_prefijo IN ARRAY coalesce(p_centros, '{}') LOOP
    v_bases := v_bases || ARRAY(SELECT DISTINCT quirsola_interno.base_laxa(l.nro_oc) FROM bd_control l
                                 WHERE quirsola_interno.clave_laxa(l.centro_costo) ~>=~ v_prefijo
                                   AND quirsola_interno.clave_laxa(l.centro_costo) ~<~ (v_prefijo || '[')
                                   AND btrim(coalesce(l.nro_oc, '')) <> '');  -- a line without a number is no order's
  END LOOP;
  FOREACH v_prefijo IN ARRAY ARRAY(SELECT DISTINCT b FROM unnest(v_bases) b) LOOP
    v_ids := v_ids || ARRAY(SELECT l.id FROM bd_control l
                             WHERE quirsola_interno.clave_laxa(l.nro_oc) ~>=~ v_prefijo
                               AND quirsola_interno.clave_laxa(l.nro_oc) ~<~ (v_prefijo || '['));
  END LOOP;
  RETURN (SELECT coalesce(json_agg(c ORDER BY c.id DESC), '[]'::json)
            FROM (SELECT l.id, l.item_nro, l.nro_oc, l.fecha, l.ruc, l.cliente, l.proyecto, l.centro_costo,
                         l.cc_referencia, l.cod_prod, l.descripcion, l.um, l.cant_pedida, l.cant_despachada,
                         l.saldo_pendiente_despacho, l.contacto, l.cond_pago, l.lugar_entrega,
                         l.lugar_entrega_ubigeo, l.proveedor_ubigeo, l.proveedor_direccion, l.cliente_final,
                         l.cliente_final_ruc, l.cc_responsable, l.tipo_orden, l.sin_igv, l.no_kardex, l.observacion,
                         l.moneda, l.garantia, l.tiempo_entrega, l.modelo_codigo, l.valor_unitario, l.codigo_cot,
                         l.total_pagado, l.saldo_pendiente_pago, l.estado_pago, l.descuento, l.total_con_igv,
                         l.telefono_cab, l.oferta_cotizacion, l.responsable, l.solicitante, l.telefono_pie
                    FROM bd_control l WHERE l.id = ANY (v_ids)) c);
END
$$;
