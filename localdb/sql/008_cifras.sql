-- Figures the kardex and the books can hold. Quantities and unit prices keep at most four
-- decimals (what the guides and the returns print and store); a figure with more, or one so small
-- that four decimals make it 0, is refused, never stored as something the pages cannot show.
-- Totals are stored rounded to cents, the figure every page shows.

CREATE SCHEMA IF NOT EXISTS quirsola_interno;

-- Refuses p_valor when it has more than p_decimales decimals as written (1.2345 passes four,
-- 1.23456 and 1e-12 do not); p_que names the figure in the refusal ("La cantidad del ítem 2").
CREATE OR REPLACE FUNCTION quirsola_interno.exigir_decimales(p_valor double precision, p_decimales integer, p_que text)
RETURNS void LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF p_valor IS NULL OR p_valor = 0 THEN
    RETURN;
  END IF;
  -- The decimals of the number as written (a double turns into numeric through its shortest
  -- decimal form), never of a binary product: 1234567.89 has two.
  IF scale(trim_scale(p_valor::numeric)) > p_decimales THEN
    RAISE EXCEPTION '% admite hasta % decimales (%)', p_que, p_decimales, p_valor;
  END IF;
END
$$;

-- A total as stored: rounded to cents, halves away from zero.
CREATE OR REPLACE FUNCTION quirsola_interno.total_centimos(p_total double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE AS $$
  SELECT round(p_total::numeric, 2)::double precision
$$;
