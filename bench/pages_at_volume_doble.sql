-- Twice the firm's order lines, for bench/pages_at_volume.sh: after bench/pages_at_volume.sql,
-- 10,000 more orders of 5 lines (100,000 order lines in all), each a copy of an order of the first
-- load under its own number (2026 for 2025) and charged to the same cost centre. Guides, receptions
-- and payments stay as they were.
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

COMMIT;
ANALYZE;
