-- What is in stock: the one rule of which movements count and with which sign, followed by every
-- check of the database that compares a quantity with the stock (exit notes, reception
-- reversals). The program's kardex page, movement list and books follow the same rule
-- (inventory/kardex_existencias.cpp); a suite compares both over one table of movements.
--
-- Counted, per product code (trimmed, upper case):
--   + an ACTIVO reception, with whatever sign its quantity has;
--   + an ACTIVO internal entry note (INGRESO) and − an ACTIVO internal exit note (SALIDA) of a
--     quantity above 0;
--   − a guide row that is not annulled (its estado holds ANULAD), of a quantity above 0, unless it
--     is a direct dispatch (despacho_directo in its detalle_json read as true): goods going from
--     the supplier to the client enter and leave at once and leave the stock as it was;
--   + a return of a quantity above 0 whose re-entry flag is not false and whose returned guide row
--     is not annulled. A guide annulled or cancelled (BAJA) never moved goods, so neither its exit
--     nor any return recorded against it counts: the order line gets back only what the returns
--     had not already given back, and the stock follows the same view.
-- States are read as the program reads them (trimmed, any case).

CREATE SCHEMA IF NOT EXISTS quirsola_interno;

-- Whether a guide row's detalle_json marks it as a direct dispatch, read as the program reads a
-- flag: a boolean, a number other than 0, or the text true, 1, si, sí or yes in any case.
CREATE OR REPLACE FUNCTION quirsola_interno.guia_despacho_directo(p_detalle jsonb)
RETURNS boolean LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE jsonb_typeof(v)
           WHEN 'boolean' THEN v = 'true'::jsonb
           WHEN 'number' THEN (v #>> '{}')::numeric <> 0
           WHEN 'string' THEN lower(btrim(v #>> '{}')) IN ('true', '1', 'si', 'sí', 'yes')
           ELSE false END
    FROM (SELECT quirsola_detalle_objeto_v48(p_detalle) -> 'despacho_directo' AS v) f
$$;

CREATE OR REPLACE FUNCTION quirsola_interno.kardex_existencias()
RETURNS TABLE (codigo text, cantidad double precision)
LANGUAGE sql STABLE AS $$
  SELECT upper(btrim(coalesce(r.codigo_producto, ''))), coalesce(r.cantidad, 0)
    FROM bd_almacen_movimientos r
   WHERE upper(btrim(coalesce(r.estado, ''))) = 'ACTIVO'
  UNION ALL
  SELECT upper(btrim(coalesce(m.codigo_producto, ''))),
         CASE WHEN upper(btrim(coalesce(m.tipo, ''))) = 'INGRESO' THEN m.cantidad ELSE -m.cantidad END
    FROM bd_kardex_movimientos m
   WHERE upper(btrim(coalesce(m.estado, ''))) = 'ACTIVO'
     AND upper(btrim(coalesce(m.tipo, ''))) IN ('INGRESO', 'SALIDA')
     AND m.cantidad > 0
  UNION ALL
  SELECT upper(btrim(coalesce(g.codigo_producto, ''))), -g.cantidad_despachada
    FROM bd_guias g
   WHERE position('ANULAD' IN upper(coalesce(g.estado, ''))) = 0
     AND g.cantidad_despachada > 0
     AND NOT quirsola_interno.guia_despacho_directo(g.detalle_json)
  UNION ALL
  SELECT upper(btrim(coalesce(d.codigo_producto, ''))), d.cantidad_devuelta
    FROM bd_devoluciones d
   WHERE d.reingreso_kardex IS NOT FALSE
     AND d.cantidad_devuelta > 0
     AND NOT EXISTS (SELECT 1 FROM bd_guias g
                      WHERE g.id = d.guia_origen_id
                        AND position('ANULAD' IN upper(coalesce(g.estado, ''))) > 0)
$$;

-- Every write that can lower or raise a product's stock against a check takes this lock first, in
-- the transaction that writes: exit notes, reception reversals. Guides and returns are judged by
-- the order's balance, not by the stock, and take the order's line locks instead.
CREATE OR REPLACE FUNCTION quirsola_interno.bloquear_existencias()
RETURNS void LANGUAGE sql VOLATILE AS $$
  SELECT pg_advisory_xact_lock(hashtext('quirsola_registrar_movimiento_kardex'));
$$;
