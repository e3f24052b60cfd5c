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
-- Nothing of a NO-KARDEX key counts: a key is the order's base number (a MOD is the same purchase)
-- and the product code, and it is NO-KARDEX when a line of the live version of a purchase order
-- under that key is marked (no_kardex true, or garantia carrying NO-KARDEX), as the kardex page,
-- the movement list, the books and the exit form read it.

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

-- Whether an order line is marked NO-KARDEX: the boolean or the text marker.
CREATE OR REPLACE FUNCTION quirsola_interno.linea_sin_kardex(p_no_kardex boolean, p_garantia text)
RETURNS boolean LANGUAGE sql IMMUTABLE AS $$
  SELECT coalesce(p_no_kardex, false) OR position('NO-KARDEX' IN upper(coalesce(p_garantia, ''))) > 0
$$;

-- The NO-KARDEX keys: base number and code of the marked lines of live purchase-order versions.
-- Marked lines are few, so the newer-version test runs on them alone, its candidates narrowed by
-- their number's prefix before the number rules are applied.
CREATE OR REPLACE FUNCTION quirsola_interno.claves_sin_kardex()
RETURNS TABLE (base text, codigo text)
LANGUAGE sql STABLE AS $$
  SELECT DISTINCT quirsola_oc_base(c.nro_oc), upper(btrim(c.cod_prod))
    FROM bd_control c
   WHERE quirsola_interno.linea_sin_kardex(c.no_kardex, c.garantia)
     AND upper(btrim(coalesce(c.nro_oc, ''))) LIKE 'OC-%'
     AND btrim(coalesce(c.cod_prod, '')) <> ''
     AND upper(coalesce(c.estado_pago, '')) NOT LIKE '%ANULAD%'
     AND upper(coalesce(c.estado_pago, '')) NOT LIKE '%REEMPLAZAD%'
     AND NOT EXISTS (SELECT 1 FROM bd_control n
                      WHERE upper(btrim(coalesce(n.nro_oc, ''))) LIKE quirsola_oc_base(c.nro_oc) || '%'
                        AND upper(coalesce(n.estado_pago, '')) NOT LIKE '%ANULAD%'
                        AND upper(coalesce(n.estado_pago, '')) NOT LIKE '%REEMPLAZAD%'
                        AND quirsola_oc_base(n.nro_oc) = quirsola_oc_base(c.nro_oc)
                        AND quirsola_oc_mod(n.nro_oc) > quirsola_oc_mod(c.nro_oc))
$$;

CREATE OR REPLACE FUNCTION quirsola_interno.kardex_existencias()
RETURNS TABLE (codigo text, cantidad double precision)
LANGUAGE sql STABLE AS $$
  WITH sin AS MATERIALIZED (SELECT base, codigo FROM quirsola_interno.claves_sin_kardex()),
  movs (nro, codigo, cantidad) AS (
  SELECT r.nro_oc, upper(btrim(coalesce(r.codigo_producto, ''))), coalesce(r.cantidad, 0)
    FROM bd_almacen_movimientos r
   WHERE upper(btrim(coalesce(r.estado, ''))) = 'ACTIVO'
  UNION ALL
  SELECT m.nro_oc, upper(btrim(coalesce(m.codigo_producto, ''))),
         CASE WHEN upper(btrim(coalesce(m.tipo, ''))) = 'INGRESO' THEN m.cantidad ELSE -m.cantidad END
    FROM bd_kardex_movimientos m
   WHERE upper(btrim(coalesce(m.estado, ''))) = 'ACTIVO'
     AND upper(btrim(coalesce(m.tipo, ''))) IN ('INGRESO', 'SALIDA')
     AND m.cantidad > 0
  UNION ALL
  SELECT g.nro_oc_asociada, upper(btrim(coalesce(g.codigo_producto, ''))), -g.cantidad_despachada
    FROM bd_guias g
   WHERE position('ANULAD' IN upper(coalesce(g.estado, ''))) = 0
     AND g.cantidad_despachada > 0
     AND NOT quirsola_interno.guia_despacho_directo(g.detalle_json)
  UNION ALL
  SELECT d.nro_oc, upper(btrim(coalesce(d.codigo_producto, ''))), d.cantidad_devuelta
    FROM bd_devoluciones d
   WHERE d.reingreso_kardex IS NOT FALSE
     AND d.cantidad_devuelta > 0
     AND NOT EXISTS (SELECT 1 FROM bd_guias g
                      WHERE g.id = d.guia_origen_id
                        AND position('ANULAD' IN upper(coalesce(g.estado, ''))) > 0))
  -- The code is compared first: the number rules run only for the few codes of a NO-KARDEX key.
  SELECT x.codigo, x.cantidad
    FROM movs x
   WHERE CASE WHEN x.codigo IN (SELECT s.codigo FROM sin s)
              THEN NOT EXISTS (SELECT 1 FROM sin s WHERE s.codigo = x.codigo AND s.base = quirsola_oc_base(x.nro))
              ELSE true END
$$;

-- Every write that lowers a product's stock or undoes an entry takes this lock first, in the
-- transaction that writes, before any row lock: exit notes, reception reversals, guides, EG07
-- imports and the regularisation of guides. Whatever their order of arrival, each one then judges
-- the stock with what the ones before it committed.
CREATE OR REPLACE FUNCTION quirsola_interno.bloquear_existencias()
RETURNS void LANGUAGE sql VOLATILE AS $$
  SELECT pg_advisory_xact_lock(hashtext('quirsola_registrar_movimiento_kardex'));
$$;

-- The stock of the given codes (trimmed, upper case) as the writing transaction sees it, as an
-- object code -> stock; a code with no movement is 0.
CREATE OR REPLACE FUNCTION quirsola_interno.existencias_de(p_codigos text[])
RETURNS jsonb LANGUAGE sql STABLE AS $$
  SELECT coalesce(jsonb_object_agg(c.codigo, coalesce(e.cantidad, 0)), '{}'::jsonb)
    FROM (SELECT DISTINCT upper(btrim(coalesce(x, ''))) AS codigo FROM unnest(p_codigos) x) c
    LEFT JOIN (SELECT k.codigo, sum(k.cantidad) AS cantidad FROM quirsola_interno.kardex_existencias() k
                WHERE k.codigo IN (SELECT upper(btrim(coalesce(x, ''))) FROM unnest(p_codigos) x)
                GROUP BY k.codigo) e ON e.codigo = c.codigo
   WHERE c.codigo <> ''
$$;

-- After a write under bloquear_existencias: refuses it (409) when it left a code's stock below
-- zero and below what p_antes (existencias_de before the write) held, so a stock already short
-- from older data is not made a reason to refuse what raises or keeps it. p_que names the write
-- ("La guía T001-12"). With p_solo_registrados, a code that never had an entry recorded (a
-- reception or an internal entry note, in any state) is not judged: goods dispatched from before
-- the warehouse kept records show as negative stock on the kardex page, as they always did.
CREATE OR REPLACE FUNCTION quirsola_interno.exigir_existencias(p_antes jsonb, p_que text,
                                                              p_solo_registrados boolean DEFAULT false)
RETURNS void LANGUAGE plpgsql STABLE AS $$
DECLARE
  c_tolerancia constant double precision := 1e-9;
  v_codigo text;
  v_antes  double precision;
  v_ahora  double precision;
  -- Every code's stock in one reading of the movements.
  v_despues jsonb := quirsola_interno.existencias_de(ARRAY(SELECT jsonb_object_keys(p_antes)));
BEGIN
  FOR v_codigo, v_antes IN SELECT key, value::text::double precision FROM jsonb_each(p_antes) ORDER BY key LOOP
    v_ahora := coalesce((v_despues ->> v_codigo)::double precision, 0);
    CONTINUE WHEN v_ahora >= -c_tolerancia OR v_ahora >= v_antes - c_tolerancia;
    CONTINUE WHEN p_solo_registrados
                  AND NOT EXISTS (SELECT 1 FROM bd_almacen_movimientos r
                                   WHERE upper(btrim(coalesce(r.codigo_producto, ''))) = v_codigo)
                  AND NOT EXISTS (SELECT 1 FROM bd_kardex_movimientos m
                                   WHERE upper(btrim(coalesce(m.codigo_producto, ''))) = v_codigo
                                     AND upper(btrim(coalesce(m.tipo, ''))) = 'INGRESO');
    RAISE EXCEPTION '% dejaría el stock de % en % (stock actual %); no hay existencias para esa salida',
      p_que, v_codigo, trim_scale(round(v_ahora::numeric, 4)), trim_scale(round(v_antes::numeric, 4))
      USING ERRCODE = 'P0001', HINT = '409';
  END LOOP;
END
$$;

-- A change of an order (correction or MOD) may not switch whether a kardex key counts once goods
-- moved under it: the receptions, notes, guides and returns already counted (or left out) would
-- change the stock behind the back of the exits judged by it. p_nro is the order's number,
-- p_lineas the lines it will have (cod_prod, no_kardex, garantia); a key counts as NO-KARDEX when
-- any of its lines is marked, as claves_sin_kardex reads it. The refusal names the documents that
-- depend on the key (at most five).
CREATE OR REPLACE FUNCTION quirsola_interno.exigir_kardex_estable(p_nro text, p_lineas jsonb)
RETURNS void LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_base   text := quirsola_oc_base(p_nro);
  v_codigo text;
  v_nuevo  boolean;
  v_docs   text;
BEGIN
  IF upper(btrim(coalesce(p_nro, ''))) NOT LIKE 'OC-%' OR jsonb_typeof(p_lineas) IS DISTINCT FROM 'array' THEN
    RETURN;
  END IF;
  FOR v_codigo, v_nuevo IN
    SELECT upper(btrim(l ->> 'cod_prod')),
           bool_or(quirsola_interno.linea_sin_kardex((l ->> 'no_kardex')::boolean, l ->> 'garantia'))
      FROM jsonb_array_elements(p_lineas) l
     WHERE btrim(coalesce(l ->> 'cod_prod', '')) <> ''
     GROUP BY 1 ORDER BY 1
  LOOP
    CONTINUE WHEN v_nuevo = EXISTS (SELECT 1 FROM quirsola_interno.claves_sin_kardex() s
                                     WHERE s.base = v_base AND s.codigo = v_codigo);
    SELECT string_agg(d.doc, ', ') INTO v_docs
      FROM (SELECT doc FROM (
              SELECT 1 AS k, r.id, coalesce(nullif(r.nia, ''), 'recepción ' || r.id) AS doc
                FROM bd_almacen_movimientos r
               WHERE upper(btrim(coalesce(r.codigo_producto, ''))) = v_codigo
                 AND upper(btrim(coalesce(r.estado, ''))) = 'ACTIVO' AND quirsola_oc_base(r.nro_oc) = v_base
              UNION ALL
              SELECT 2, m.id, coalesce(nullif(m.documento, ''), 'nota ' || m.id)
                FROM bd_kardex_movimientos m
               WHERE upper(btrim(coalesce(m.codigo_producto, ''))) = v_codigo
                 AND upper(btrim(coalesce(m.estado, ''))) = 'ACTIVO' AND quirsola_oc_base(m.nro_oc) = v_base
              UNION ALL
              SELECT 3, min(g.id), g.nro_guia
                FROM bd_guias g
               WHERE upper(btrim(coalesce(g.codigo_producto, ''))) = v_codigo
                 AND position('ANULAD' IN upper(coalesce(g.estado, ''))) = 0 AND quirsola_oc_base(g.nro_oc_asociada) = v_base
               GROUP BY g.nro_guia
              UNION ALL
              SELECT 4, v.id, coalesce(nullif(v.guia_devolucion, ''), 'devolución ' || v.id)
                FROM bd_devoluciones v
               WHERE upper(btrim(coalesce(v.codigo_producto, ''))) = v_codigo AND quirsola_oc_base(v.nro_oc) = v_base
            ) x ORDER BY k, id LIMIT 5) d;
    IF v_docs IS NOT NULL THEN
      RAISE EXCEPTION 'No se puede % NO-KARDEX el producto % de la orden %: ya tiene movimientos de kardex que dependen de ello (%)',
        CASE WHEN v_nuevo THEN 'marcar como' ELSE 'quitar la marca' END, v_codigo, upper(btrim(p_nro)), v_docs;
    END IF;
  END LOOP;
END
$$;
