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

-- One guide of an EG07 import: its rows and its audit row in one transaction, under the key of the
-- upload's part (the program's "<key>-<guide>"), so a retry after a lost answer gets the first
-- answer and writes nothing. p_payload: "filas", the guide's rows as the file gives them, all of
-- one guide number; "clave_envio"; "auditoria", the row the program describes (its detail; module,
-- action and reference are this function's), written only when the guide is stored. A number
-- already stored, in any zero padding, is answered "importada": false and writes nothing.
--
-- A row carries what the file says and nothing else: its number, date, product code, quantity,
-- recipient and the line's description and unit. What makes it an imported guide is the
-- function's own: it names no order and no order line (it changes no dispatch balance), its
-- estado is "IMPORTADA EG07 SUNAT" and its estado_sunat "EMITIDA PORTAL SUNAT", it has no ticket
-- and no CDR, and its detail's origen is "EG07 XML". A row that brings any other column, or
-- another value for these, is refused and nothing of the guide is stored.
CREATE OR REPLACE FUNCTION quirsola_importar_guia_eg07(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_respuesta jsonb;
  v_filas     jsonb;
  v_nro       text;
  v_corto     text;
  v_ajena     text;
  v_antes     jsonb;
  v_propias   constant jsonb := jsonb_build_object('nro_oc_asociada', 'PORTAL-SUNAT-EG07', 'estado', 'IMPORTADA EG07 SUNAT',
                                                   'estado_sunat', 'EMITIDA PORTAL SUNAT');
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF p_payload IS NULL OR jsonb_typeof(p_payload) <> 'object' THEN
    RAISE EXCEPTION 'Datos de la guía inválidos';
  END IF;
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    v_respuesta := quirsola_interno.envio_previo('quirsola_importar_guia_eg07', p_payload ->> 'clave_envio');
    IF v_respuesta IS NOT NULL THEN
      RETURN v_respuesta;
    END IF;
    v_respuesta := quirsola_importar_guia_eg07(p_payload - 'clave_envio' - 'auditoria');
    IF coalesce((v_respuesta ->> 'importada')::boolean, false) THEN
      PERFORM quirsola_interno.auditar('GUÍAS GRE', 'IMPORTAR EG07', '{nro_guia}', p_payload -> 'auditoria', v_respuesta);
    END IF;
    RETURN quirsola_interno.envio_guardar('quirsola_importar_guia_eg07', p_payload ->> 'clave_envio', v_respuesta,
                                          p_payload -> 'auditoria' ->> 'usuario');
  END IF;

  v_filas := p_payload -> 'filas';
  IF jsonb_typeof(v_filas) IS DISTINCT FROM 'array' OR jsonb_array_length(v_filas) = 0 THEN
    RAISE EXCEPTION 'La guía no trae ítems';
  END IF;
  IF EXISTS (SELECT 1 FROM jsonb_array_elements(v_filas) f WHERE jsonb_typeof(f) <> 'object') THEN
    RAISE EXCEPTION 'Fila de guía inválida';
  END IF;
  SELECT min(f ->> 'nro_guia') INTO v_nro FROM jsonb_array_elements(v_filas) f;
  IF btrim(coalesce(v_nro, '')) = ''
     OR EXISTS (SELECT 1 FROM jsonb_array_elements(v_filas) f
                 WHERE f ->> 'nro_guia' IS DISTINCT FROM v_nro
                    OR f ->> 'nro_oc_asociada' IS DISTINCT FROM 'PORTAL-SUNAT-EG07') THEN
    RAISE EXCEPTION 'Las filas de la guía no son de una sola guía EG07';
  END IF;
  -- Only what the file says; an order line, a ticket, a CDR or any other column is not the file's.
  SELECT k INTO v_ajena
    FROM (SELECT DISTINCT jsonb_object_keys(f) AS k FROM jsonb_array_elements(v_filas) f) c
   WHERE k NOT IN ('nro_guia', 'fecha', 'nro_oc_asociada', 'codigo_producto', 'cantidad_despachada', 'estado',
                   'estado_sunat', 'destinatario_ruc', 'destinatario_nombre', 'detalle_json')
   ORDER BY k
   LIMIT 1;
  IF v_ajena IS NOT NULL THEN
    RAISE EXCEPTION 'Fila de guía inválida: %', v_ajena;
  END IF;
  SELECT k INTO v_ajena
    FROM jsonb_array_elements(v_filas) f, jsonb_object_keys(v_propias) k
   WHERE f ? k AND f -> k IS DISTINCT FROM v_propias -> k
   ORDER BY k
   LIMIT 1;
  IF v_ajena IS NOT NULL THEN
    RAISE EXCEPTION 'Fila de guía inválida: % es el de toda guía EG07 importada', v_ajena;
  END IF;
  IF EXISTS (SELECT 1 FROM jsonb_array_elements(v_filas) f
              WHERE jsonb_typeof(f -> 'cantidad_despachada') IS DISTINCT FROM 'number'
                 OR (f ->> 'cantidad_despachada')::numeric <= 0
                 OR btrim(coalesce(f ->> 'codigo_producto', '')) = ''
                 OR EXISTS (SELECT 1 FROM jsonb_each(f - 'cantidad_despachada' - 'detalle_json') e
                             WHERE jsonb_typeof(e.value) NOT IN ('string', 'null'))
                 OR (f ? 'detalle_json' AND (jsonb_typeof(f -> 'detalle_json') <> 'object'
                     OR EXISTS (SELECT 1 FROM jsonb_each(f -> 'detalle_json') d
                                 WHERE d.key NOT IN ('descripcion', 'um', 'origen')
                                    OR jsonb_typeof(d.value) NOT IN ('string', 'null'))
                     OR coalesce(f -> 'detalle_json' ->> 'origen', 'EG07 XML') <> 'EG07 XML'))) THEN
    RAISE EXCEPTION 'Fila de guía inválida: cada ítem trae su código, una cantidad mayor que cero y su descripción y unidad';
  END IF;

  -- The stock locks of its codes first, as every write that lowers the stock takes them; then the lock and the
  -- comparison of quirsola_guia_eg07_unica, so a number already stored is answered instead of
  -- refused.
  PERFORM quirsola_interno.bloquear_existencias(ARRAY(SELECT f ->> 'codigo_producto' FROM jsonb_array_elements(v_filas) f));
  v_corto := regexp_replace(v_nro, '-0*([0-9]+)$', '-\1');
  PERFORM pg_advisory_xact_lock(hashtext('quirsola_eg07:' || v_corto));
  IF EXISTS (SELECT 1 FROM bd_guias g
              WHERE g.nro_guia = v_nro OR regexp_replace(g.nro_guia, '-0*([0-9]+)$', '-\1') = v_corto) THEN
    RETURN jsonb_build_object('ok', true, 'importada', false, 'nro_guia', v_nro);
  END IF;

  v_antes := quirsola_interno.existencias_de(ARRAY(SELECT f ->> 'codigo_producto' FROM jsonb_array_elements(v_filas) f));
  INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, estado, estado_sunat,
                        destinatario_ruc, destinatario_nombre, detalle_json)
  SELECT v_nro, f ->> 'fecha', v_propias ->> 'nro_oc_asociada', f ->> 'codigo_producto',
         (f ->> 'cantidad_despachada')::double precision, v_propias ->> 'estado', v_propias ->> 'estado_sunat',
         f ->> 'destinatario_ruc', f ->> 'destinatario_nombre',
         jsonb_build_object('descripcion', f -> 'detalle_json' ->> 'descripcion', 'um', f -> 'detalle_json' ->> 'um',
                            'origen', 'EG07 XML')
    FROM jsonb_array_elements(v_filas) WITH ORDINALITY AS x(f, n)
   ORDER BY n;
  PERFORM quirsola_interno.exigir_existencias(v_antes, 'La guía ' || v_nro, true);
  RETURN jsonb_build_object('ok', true, 'importada', true, 'nro_guia', v_nro, 'items', jsonb_array_length(v_filas));
END
$$;
