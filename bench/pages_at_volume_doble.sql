-- Twice the firm's volume, for bench/pages_at_volume.sh: after bench/pages_at_volume.sql, 20,000
-- more orders of 5 lines (200,000 order lines in all), each a copy of an order of the first load
-- under its own number (2026 for 2025) and charged to the same cost centre, with copies of its
-- guide rows, receptions and payment under their own numbers (120,000 guide rows, 80,000
-- receptions and 20,000 payments in all).
BEGIN;

DO $$
DECLARE
  cols text;
BEGIN
  SELECT string_agg(quote_ident(column_name), ', ' ORDER BY ordinal_position) INTO cols
  FROM information_schema.columns
  WHERE table_schema = 'public' AND table_name = 'bd_control' AND column_name NOT IN ('id', 'nro_oc');
  EXECUTE format('INSERT INTO bd_control (nro_oc, %s) SELECT replace(nro_oc, ''-2025-'', ''-2026-''), %s '
                 'FROM bd_control WHERE nro_oc LIKE ''%%-2025-%%'' ORDER BY id', cols, cols);
END $$;

CREATE TEMP TABLE copia_linea AS
SELECT c.id AS antes, c2.id AS despues
FROM bd_control c JOIN bd_control c2 ON c2.nro_oc = replace(c.nro_oc, '-2025-', '-2026-') AND c2.item_nro = c.item_nro
WHERE c.nro_oc LIKE '%-2025-%';

-- Copies every row of a table but its id, the given columns replaced by expressions over the row
-- (t) and, for a table of order lines' rows, the id of the line's copy (m.despues):
-- copiar(tabla, {columna, expresión, …}, por_linea).
CREATE FUNCTION pg_temp.copiar(tabla text, cambios text[], por_linea boolean) RETURNS void LANGUAGE plpgsql AS $f$
DECLARE
  destino text;
  origen text;
BEGIN
  SELECT string_agg(quote_ident(column_name), ', ' ORDER BY ordinal_position),
         string_agg(coalesce(cambios[array_position(cambios, column_name::text) + 1], 't.' || quote_ident(column_name)),
                    ', ' ORDER BY ordinal_position)
    INTO destino, origen
  FROM information_schema.columns
  WHERE table_schema = 'public' AND table_name = tabla AND column_name <> 'id';
  EXECUTE format('INSERT INTO %I (%s) SELECT %s FROM %I t %s ORDER BY t.id', tabla, destino, origen, tabla,
                 CASE WHEN por_linea THEN 'JOIN copia_linea m ON m.antes = t.bd_control_id' ELSE '' END);
END $f$;

SELECT pg_temp.copiar('bd_guias', ARRAY[
  'nro_guia', 'replace(t.nro_guia, ''T001-'', ''T002-'')',
  'nro_oc_asociada', 'replace(t.nro_oc_asociada, ''-2025-'', ''-2026-'')',
  'bd_control_id', 'm.despues'], true);
SELECT pg_temp.copiar('bd_almacen_movimientos', ARRAY[
  'nia', 'replace(t.nia, ''-2025-'', ''-2026-'')',
  'nro_oc', 'replace(t.nro_oc, ''-2025-'', ''-2026-'')',
  'guia_proveedor', 't.guia_proveedor || ''-2''',
  'factura_proveedor', 't.factura_proveedor || ''-2''',
  'bd_control_id', 'm.despues'], true);
SELECT pg_temp.copiar('bd_pagos', ARRAY[
  'nro_orden', 'replace(t.nro_orden, ''-2025-'', ''-2026-'')',
  'nro_operacion', 't.nro_operacion || ''-2'''], false);

COMMIT;
-- As a database that has been in use: vacuumed (its rows' visibility settled, so the first reads
-- do not write it) and its statistics taken, with nothing left for the autovacuum to do while the
-- pages are timed.
VACUUM (ANALYZE);
CHECKPOINT;
