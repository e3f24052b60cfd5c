-- The kardex page's two long reads, in compact form: the rows of one range of ids (both ends
-- included) as one JSON list, each row the list of its values in a fixed order. The list of a
-- row's values weighs about half its object and the database writes it in about half the time;
-- the program names the columns in the same order (inventory/kardex_pagina.cpp). They keep the
-- rights of the user who calls them: the row policies of the tables apply as on any read.

-- The lines whose order number holds "OC-" in any case (every line that can share a base number
-- with a purchase order, so every version of such an order), newest first. Four plain patterns:
-- each is compared byte by byte, where one pattern of any case would lower every number first.
CREATE OR REPLACE FUNCTION quirsola_kardex_compras(p_desde bigint, p_hasta bigint)
RETURNS json LANGUAGE sql STABLE AS $$
  SELECT coalesce(json_agg(json_build_array(c.id, c.nro_oc, c.estado_pago, c.centro_costo, c.proyecto, c.moneda,
                                            c.cod_prod, c.descripcion, c.um, c.valor_unitario, c.cant_despachada,
                                            c.garantia, c.no_kardex)), '[]'::json)
    FROM (SELECT * FROM bd_control
           WHERE id BETWEEN p_desde AND p_hasta
             AND (nro_oc LIKE '%OC-%' OR nro_oc LIKE '%Oc-%' OR nro_oc LIKE '%oC-%' OR nro_oc LIKE '%oc-%')
           ORDER BY id DESC) c
$$;

-- Every guide row, oldest first, without its consignee.
CREATE OR REPLACE FUNCTION quirsola_kardex_guias(p_desde bigint, p_hasta bigint)
RETURNS json LANGUAGE sql STABLE AS $$
  SELECT coalesce(json_agg(json_build_array(g.id, g.nro_guia, g.fecha, g.nro_oc_asociada, g.codigo_producto,
                                            g.cantidad_despachada, g.estado, g.centro_costo, g.proyecto,
                                            g.detalle_json)), '[]'::json)
    FROM (SELECT * FROM bd_guias WHERE id BETWEEN p_desde AND p_hasta ORDER BY id) g
$$;
