-- Figures the kardex and the books can hold. Quantities and unit prices keep at most four
-- decimals (what the guides and the returns print and store); a figure with more, or one so small
-- that four decimals make it 0, is refused, never stored as something the pages cannot show.
-- Totals are stored rounded to cents, the figure every page shows.

CREATE SCHEMA IF NOT EXISTS quirsola_interno;

-- Refuses p_valor when it has more than p_decimales decimals as written (1.2345 passes four,
-- 1.23456 and 1e-12 do not), or when it lies past the largest figure kept exactly with them:
-- fifteen digits in all (99,999,999,999.9999 at four decimals, 9,999,999,999,999.99 at two), the
-- most a double carries unchanged, as the program judges (mayorCifra). p_que names
-- the figure in the refusal ("La cantidad del ítem 2"). The numeric form reads a figure from its
-- text (("5.0000000000000001")::numeric keeps its sixteen decimals, where a double reads 5).
CREATE OR REPLACE FUNCTION quirsola_interno.exigir_decimales(p_valor numeric, p_decimales integer, p_que text)
RETURNS void LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF p_valor IS NULL OR p_valor = 0 THEN
    RETURN;
  END IF;
  IF scale(trim_scale(p_valor)) > p_decimales THEN
    RAISE EXCEPTION '% admite hasta % decimales (%)', p_que, p_decimales, p_valor;
  END IF;
  IF abs(p_valor) >= power(10::numeric, 15 - p_decimales) THEN
    RAISE EXCEPTION '% supera %, la mayor cifra que el sistema guarda exacta', p_que,
      to_char(power(10::numeric, 15 - p_decimales) - power(10::numeric, -p_decimales),
              'FM999,999,999,999,999' || CASE WHEN p_decimales > 0 THEN '.' || repeat('9', p_decimales) ELSE '' END);
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION quirsola_interno.exigir_decimales(p_valor double precision, p_decimales integer, p_que text)
RETURNS void LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  -- The decimals of the number as written (a double turns into numeric through its shortest
  -- decimal form), never of a binary product: 1234567.89 has two.
  PERFORM quirsola_interno.exigir_decimales(p_valor::numeric, p_decimales, p_que);
END
$$;

-- A total as stored: rounded to cents, halves away from zero.
CREATE OR REPLACE FUNCTION quirsola_interno.total_centimos(p_total double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE AS $$
  SELECT round(p_total::numeric, 2)::double precision
$$;
