-- Guides imported from SUNAT's portal files (EG07): one guide number is stored once.
--
-- The program checks for the number before it inserts, but two uploads of the same file (from
-- one PC or two) can both pass that check. This guard runs after each insert into bd_guias
-- that brings rows marked "PORTAL-SUNAT-EG07": it takes a transaction-level advisory lock per
-- guide number, so the second insert waits for the first to commit, and then refuses the insert
-- when rows of that number other than its own already exist. The loser's whole insert is undone
-- (the REST layer answers 400 with the text). A numeric correlative names one document whatever
-- its zero padding: the lock is taken on the number without leading zeros, and the check compares
-- series and correlative by value.

CREATE OR REPLACE FUNCTION quirsola_guia_eg07_unica()
RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_nro    text;
  v_corto  text;
BEGIN
  FOR v_nro IN SELECT DISTINCT nro_guia FROM nuevas
                WHERE nro_oc_asociada = 'PORTAL-SUNAT-EG07' AND nro_guia IS NOT NULL
                ORDER BY nro_guia LOOP
    v_corto := regexp_replace(v_nro, '-0*([0-9]+)$', '-\1');
    PERFORM pg_advisory_xact_lock(hashtext('quirsola_eg07:' || v_corto));
    -- A fresh snapshot after the lock: rows committed by the holder we waited for are seen.
    IF EXISTS (SELECT 1 FROM bd_guias g
                WHERE (g.nro_guia = v_nro OR regexp_replace(g.nro_guia, '-0*([0-9]+)$', '-\1') = v_corto)
                  AND NOT EXISTS (SELECT 1 FROM nuevas n WHERE n.id = g.id)) THEN
      RAISE EXCEPTION 'La guía % ya existe', v_nro;
    END IF;
  END LOOP;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS bd_guias_eg07_unica ON bd_guias;
CREATE TRIGGER bd_guias_eg07_unica
  AFTER INSERT ON bd_guias
  REFERENCING NEW TABLE AS nuevas
  FOR EACH STATEMENT EXECUTE FUNCTION quirsola_guia_eg07_unica();
