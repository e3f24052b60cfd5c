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

-- The stock is read per product code: every table the rule counts has an index on the code as the
-- rule compares it, so a code's stock costs what that code moved, not what the firm moved.
CREATE INDEX IF NOT EXISTS bd_almacen_movimientos_codigo_existencias_idx
  ON bd_almacen_movimientos (upper(btrim(coalesce(codigo_producto, ''))));
CREATE INDEX IF NOT EXISTS bd_kardex_movimientos_codigo_existencias_idx
  ON bd_kardex_movimientos (upper(btrim(coalesce(codigo_producto, ''))));
CREATE INDEX IF NOT EXISTS bd_guias_codigo_existencias_idx
  ON bd_guias (upper(btrim(coalesce(codigo_producto, ''))));
CREATE INDEX IF NOT EXISTS bd_devoluciones_codigo_existencias_idx
  ON bd_devoluciones (upper(btrim(coalesce(codigo_producto, ''))));
-- The NO-KARDEX keys of one code: its marked lines, then the newer versions of their orders.
CREATE INDEX IF NOT EXISTS bd_control_codigo_existencias_idx
  ON bd_control (upper(btrim(coalesce(cod_prod, ''))));
CREATE INDEX IF NOT EXISTS bd_control_base_oc_idx ON bd_control (quirsola_oc_base(nro_oc));
-- An order number's series and number, for the next number of a series (310).
CREATE INDEX IF NOT EXISTS bd_control_serie_numero_idx
  ON bd_control (quirsola_interno.orden_serie(nro_oc), quirsola_interno.orden_numero(nro_oc));

-- The codes as the rule compares them: trimmed, upper case, without the empty one, once each.
CREATE OR REPLACE FUNCTION quirsola_interno.codigos_existencias(p_codigos text[])
RETURNS text[] LANGUAGE sql IMMUTABLE AS $$
  SELECT coalesce(array_agg(DISTINCT c ORDER BY c), '{}')
    FROM (SELECT upper(btrim(coalesce(x, ''))) AS c FROM unnest(p_codigos) x) f
   WHERE c <> ''
$$;

-- The NO-KARDEX keys whose code is one of p_codigos (as codigos_existencias gives them): base
-- number and code of the marked lines of live purchase-order versions. A version is live when no
-- version of the same base number with a higher MOD number stands.
DROP FUNCTION IF EXISTS quirsola_interno.claves_sin_kardex();
CREATE OR REPLACE FUNCTION quirsola_interno.claves_sin_kardex(p_codigos text[])
RETURNS TABLE (base text, codigo text)
LANGUAGE sql STABLE AS $$
  SELECT DISTINCT quirsola_oc_base(c.nro_oc), upper(btrim(c.cod_prod))
    FROM bd_control c
   WHERE upper(btrim(coalesce(c.cod_prod, ''))) = ANY (p_codigos)
     AND quirsola_interno.linea_sin_kardex(c.no_kardex, c.garantia)
     AND upper(btrim(coalesce(c.nro_oc, ''))) LIKE 'OC-%'
     AND btrim(coalesce(c.cod_prod, '')) <> ''
     AND upper(coalesce(c.estado_pago, '')) NOT LIKE '%ANULAD%'
     AND upper(coalesce(c.estado_pago, '')) NOT LIKE '%REEMPLAZAD%'
     AND NOT EXISTS (SELECT 1 FROM bd_control n
                      WHERE quirsola_oc_base(n.nro_oc) = quirsola_oc_base(c.nro_oc)
                        AND upper(coalesce(n.estado_pago, '')) NOT LIKE '%ANULAD%'
                        AND upper(coalesce(n.estado_pago, '')) NOT LIKE '%REEMPLAZAD%'
                        AND quirsola_oc_mod(n.nro_oc) > quirsola_oc_mod(c.nro_oc))
$$;

-- The movements that count for the given codes (as codigos_existencias gives them), each with its
-- signed quantity in decimal: quantities are stored in binary, but each is written with at most
-- four decimals and reads back as written, so their sum is exact (6.034 + 2 - 8.034 is 0, not
-- -1.8e-15). Each table is read through its code index.
DROP FUNCTION IF EXISTS quirsola_interno.kardex_existencias();
CREATE OR REPLACE FUNCTION quirsola_interno.kardex_existencias(p_codigos text[])
RETURNS TABLE (codigo text, cantidad numeric)
LANGUAGE sql STABLE AS $$
  WITH sin AS MATERIALIZED (SELECT s.base, s.codigo FROM quirsola_interno.claves_sin_kardex(p_codigos) s),
  movs (nro, codigo, cantidad) AS (
  SELECT r.nro_oc, upper(btrim(coalesce(r.codigo_producto, ''))), coalesce(r.cantidad, 0)::numeric
    FROM bd_almacen_movimientos r
   WHERE upper(btrim(coalesce(r.codigo_producto, ''))) = ANY (p_codigos)
     AND upper(btrim(coalesce(r.estado, ''))) = 'ACTIVO'
  UNION ALL
  SELECT m.nro_oc, upper(btrim(coalesce(m.codigo_producto, ''))),
         CASE WHEN upper(btrim(coalesce(m.tipo, ''))) = 'INGRESO' THEN m.cantidad::numeric ELSE -m.cantidad::numeric END
    FROM bd_kardex_movimientos m
   WHERE upper(btrim(coalesce(m.codigo_producto, ''))) = ANY (p_codigos)
     AND upper(btrim(coalesce(m.estado, ''))) = 'ACTIVO'
     AND upper(btrim(coalesce(m.tipo, ''))) IN ('INGRESO', 'SALIDA')
     AND m.cantidad > 0
  UNION ALL
  SELECT g.nro_oc_asociada, upper(btrim(coalesce(g.codigo_producto, ''))), -g.cantidad_despachada::numeric
    FROM bd_guias g
   WHERE upper(btrim(coalesce(g.codigo_producto, ''))) = ANY (p_codigos)
     AND position('ANULAD' IN upper(coalesce(g.estado, ''))) = 0
     AND g.cantidad_despachada > 0
     AND NOT quirsola_interno.guia_despacho_directo(g.detalle_json)
  UNION ALL
  SELECT d.nro_oc, upper(btrim(coalesce(d.codigo_producto, ''))), d.cantidad_devuelta::numeric
    FROM bd_devoluciones d
   WHERE upper(btrim(coalesce(d.codigo_producto, ''))) = ANY (p_codigos)
     AND d.reingreso_kardex IS NOT FALSE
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

-- Every write that lowers a product's stock or undoes an entry takes the lock of each code it
-- may change, in the transaction that writes, before any row lock: exit notes, reception
-- reversals, guides, EG07 imports and the regularisation of guides. Two writes of one code judge
-- its stock one after the other, each with what the one before it committed; writes of other
-- codes go on beside them. The codes are locked in one order (sorted), so two writes of the same
-- codes never wait for each other crosswise.
CREATE OR REPLACE FUNCTION quirsola_interno.bloquear_existencias(p_codigos text[])
RETURNS void LANGUAGE sql VOLATILE AS $$
  SELECT count(pg_advisory_xact_lock(hashtextextended('existencias ' || c, 0)))
    FROM (SELECT c FROM unnest(quirsola_interno.codigos_existencias(p_codigos)) c ORDER BY c) f;
$$;
-- The lock of the whole firm that came before it.
DROP FUNCTION IF EXISTS quirsola_interno.bloquear_existencias();

-- The stock of the given codes (trimmed, upper case) as the writing transaction sees it, as an
-- object code -> stock; a code with no movement is 0. The codes are locked first (a no-op for
-- those the caller already locked before its row locks, as it should).
CREATE OR REPLACE FUNCTION quirsola_interno.existencias_de(p_codigos text[])
RETURNS jsonb LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_codigos text[] := quirsola_interno.codigos_existencias(p_codigos);
BEGIN
  PERFORM quirsola_interno.bloquear_existencias(v_codigos);
  RETURN (SELECT coalesce(jsonb_object_agg(c.codigo, coalesce(e.cantidad, 0)), '{}'::jsonb)
            FROM unnest(v_codigos) c(codigo)
            LEFT JOIN (SELECT k.codigo, sum(k.cantidad) AS cantidad
                         FROM quirsola_interno.kardex_existencias(v_codigos) k
                        GROUP BY k.codigo) e ON e.codigo = c.codigo);
END
$$;

-- After a write under bloquear_existencias: refuses it (409) when it left a code's stock below
-- zero and below what p_antes (existencias_de before the write) held, so a stock already short
-- from older data is not made a reason to refuse what raises or keeps it. p_que names the write
-- ("La guía T001-12"). With p_solo_registrados, a code that never had an entry recorded (a
-- reception or an internal entry note, in any state) is not judged: goods dispatched from before
-- the warehouse kept records show as negative stock on the kardex page, as they always did.
-- Both stocks are decimal sums, compared exactly.
CREATE OR REPLACE FUNCTION quirsola_interno.exigir_existencias(p_antes jsonb, p_que text,
                                                              p_solo_registrados boolean DEFAULT false)
RETURNS void LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_codigo text;
  v_antes  numeric;
  v_ahora  numeric;
  -- Every code's stock in one reading of the movements.
  v_despues jsonb := quirsola_interno.existencias_de(ARRAY(SELECT jsonb_object_keys(p_antes)));
BEGIN
  FOR v_codigo, v_antes IN SELECT key, value::text::numeric FROM jsonb_each(p_antes) ORDER BY key LOOP
    v_ahora := coalesce((v_despues ->> v_codigo)::numeric, 0);
    CONTINUE WHEN v_ahora >= 0 OR v_ahora >= v_antes;
    CONTINUE WHEN p_solo_registrados
                  AND NOT EXISTS (SELECT 1 FROM bd_almacen_movimientos r
                                   WHERE upper(btrim(coalesce(r.codigo_producto, ''))) = v_codigo)
                  AND NOT EXISTS (SELECT 1 FROM bd_kardex_movimientos m
                                   WHERE upper(btrim(coalesce(m.codigo_producto, ''))) = v_codigo
                                     AND upper(btrim(coalesce(m.tipo, ''))) = 'INGRESO');
    RAISE EXCEPTION '% dejaría el stock de % en % (stock actual %); no hay existencias para esa salida',
      p_que, v_codigo, trim_scale(round(v_ahora, 4)), trim_scale(round(v_antes, 4))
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
    CONTINUE WHEN v_nuevo = EXISTS (SELECT 1 FROM quirsola_interno.claves_sin_kardex(ARRAY[v_codigo]) s
                                     WHERE s.base = v_base);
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
