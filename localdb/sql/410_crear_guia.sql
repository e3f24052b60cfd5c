-- Registration of an internal dispatch guide: numbers it, writes one bd_guias row per item and
-- lowers the dispatch balances of the order lines, all in one transaction.
--
-- The program checks every item against the balance it read, but two registrations of the same
-- lines can pass that check at the same time. Here the order lines are locked (FOR UPDATE, in id
-- order so that two guides over the same lines queue instead of deadlocking) and the total of each
-- line across the guide's items is checked against the balance as it stands after the lock, so an
-- open balance can be taken only once. Guide numbers of the series come from a transaction-scoped
-- lock on the series: the next number is read only after the previous holder has committed.
--
-- Rows start in the sendable state of the guide safety gate: estado "REGISTRADA INTERNA",
-- estado_sunat "NO ENVIADA", no ticket, no stored despatch JSON.

-- The highest number of each series that a PC knows was sent to SUNAT. A database restored from
-- an older copy may lack the rows of guides sent after the copy; the PCs that sent them write
-- their numbers back here (quirsola_registrar_numeros_enviados), and numbering never goes below
-- them, so a number SUNAT holds is never given to another guide.
CREATE SCHEMA IF NOT EXISTS quirsola_interno;
CREATE TABLE IF NOT EXISTS quirsola_interno.numeros_guia_enviados (
  serie  text PRIMARY KEY,
  ultimo bigint NOT NULL
);

-- p_nros: the guide numbers ("T001-51") a PC's folders show sent; only ever raises each series.
CREATE OR REPLACE FUNCTION quirsola_registrar_numeros_enviados(p_nros jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF p_nros IS NULL OR jsonb_typeof(p_nros) <> 'array' OR jsonb_array_length(p_nros) > 100000 THEN
    RAISE EXCEPTION 'Números de guía inválidos';
  END IF;
  INSERT INTO quirsola_interno.numeros_guia_enviados AS n (serie, ultimo)
  SELECT m[1], max(m[2]::bigint)
    FROM jsonb_array_elements_text(p_nros) e,
         LATERAL regexp_match(upper(btrim(e)), '^([A-Z0-9]{4})-0*([0-9]{1,8})$') m
   WHERE m IS NOT NULL
   GROUP BY m[1]
  ON CONFLICT (serie) DO UPDATE SET ultimo = greatest(n.ultimo, excluded.ultimo);
  RETURN jsonb_build_object('ok', true);
END
$$;

-- A guide number's series and number ("T001-17": "T001", 17; NULL for any other text), indexed so
-- the next number of a series is read at once, not by a pattern over every guide row.
CREATE OR REPLACE FUNCTION quirsola_interno.guia_serie(p_nro text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT substring(p_nro FROM '^(.+)-[0-9]{1,8}$') $$;
CREATE OR REPLACE FUNCTION quirsola_interno.guia_numero(p_nro text) RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT substring(p_nro FROM '^.+-([0-9]{1,8})$')::bigint $$;
CREATE INDEX IF NOT EXISTS bd_guias_serie_numero_idx
  ON bd_guias (quirsola_interno.guia_serie(nro_guia), quirsola_interno.guia_numero(nro_guia));

CREATE OR REPLACE FUNCTION quirsola_crear_guia(p_header jsonb, p_items jsonb, p_usuario text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  c_serie     constant text := 'T001';
  c_tolerancia constant double precision := 0.0001;
  v_nro_oc    text;
  v_item      jsonb;
  v_linea     record;
  v_siguiente bigint;
  v_nro_guia  text;
  v_detalle   jsonb;
  v_filas     integer := 0;
  v_antes     jsonb;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  -- A submission repeated with its form's key gets the first one's answer and writes nothing; the
  -- audit row the program describes is written with the guide.
  IF coalesce(p_header ->> 'clave_envio', '') <> '' OR p_header ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_crear_guia', p_header ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_crear_guia', p_header ->> 'clave_envio',
                                                   quirsola_interno.auditar('GUÍAS / DESPACHOS', 'REGISTRO INTERNO', '{nro_guia}', p_header -> 'auditoria',
                                                                            quirsola_crear_guia(p_header - 'clave_envio' - 'auditoria',
                                                                                                p_items, p_usuario)),
                                                   p_usuario));
  END IF;
  IF p_header IS NULL OR jsonb_typeof(p_header) <> 'object' THEN
    RAISE EXCEPTION 'Cabecera de guía inválida';
  END IF;
  IF p_items IS NULL OR jsonb_typeof(p_items) <> 'array' OR jsonb_array_length(p_items) = 0 THEN
    RAISE EXCEPTION 'Indique al menos una cantidad a despachar';
  END IF;
  v_nro_oc := upper(btrim(coalesce(p_header ->> 'nro_oc', '')));
  IF v_nro_oc = '' THEN
    RAISE EXCEPTION 'Seleccione una OC vigente';
  END IF;

  FOR v_item IN SELECT e FROM jsonb_array_elements(p_items) e LOOP
    IF jsonb_typeof(v_item) <> 'object' OR jsonb_typeof(v_item -> 'id') IS DISTINCT FROM 'number' THEN
      RAISE EXCEPTION 'Ítem de OC inválido';
    END IF;
    IF (v_item ->> 'id')::numeric <> trunc((v_item ->> 'id')::numeric) THEN
      RAISE EXCEPTION 'Ítem de OC inválido';
    END IF;
    IF jsonb_typeof(v_item -> 'cantidad') IS DISTINCT FROM 'number' THEN
      RAISE EXCEPTION 'Indique al menos una cantidad a despachar';
    END IF;
    IF (v_item ->> 'cantidad')::double precision <= 0 THEN
      RAISE EXCEPTION 'Indique al menos una cantidad a despachar';
    END IF;
    PERFORM quirsola_interno.exigir_decimales((v_item ->> 'cantidad')::numeric, 4, 'La cantidad a despachar');
  END LOOP;

  -- The stock locks of the lines' product codes before the lines' own locks, as every write that
  -- lowers the stock takes them.
  PERFORM quirsola_interno.bloquear_existencias(ARRAY(
    SELECT c.cod_prod FROM bd_control c
     WHERE c.id IN (SELECT (e ->> 'id')::numeric::bigint FROM jsonb_array_elements(p_items) e)));
  PERFORM 1 FROM bd_control
   WHERE id IN (SELECT (e ->> 'id')::numeric::bigint FROM jsonb_array_elements(p_items) e)
   ORDER BY id
   FOR UPDATE;
  v_antes := quirsola_interno.existencias_de(ARRAY(
    SELECT c.cod_prod FROM bd_control c
     WHERE c.id IN (SELECT (e ->> 'id')::numeric::bigint FROM jsonb_array_elements(p_items) e)));

  -- One line may appear in several items: its total is what must fit the balance.
  FOR v_linea IN
    SELECT t.id, t.total, c.id AS encontrada, c.nro_oc, c.cod_prod, c.estado_pago,
           coalesce(c.saldo_pendiente_despacho, 0) AS saldo,
           -- The stored balance stops at zero, so a guide that used the margin leaves no trace there;
           -- ordered less dispatched still shows it, and the margin is granted on that only once.
           CASE WHEN coalesce(c.saldo_pendiente_despacho, 0) <= 0 AND c.cant_pedida IS NOT NULL
                THEN least(coalesce(c.saldo_pendiente_despacho, 0), c.cant_pedida - coalesce(c.cant_despachada, 0))
                ELSE coalesce(c.saldo_pendiente_despacho, 0) END AS saldo_real
      FROM (SELECT (e ->> 'id')::numeric::bigint AS id, sum((e ->> 'cantidad')::double precision) AS total
              FROM jsonb_array_elements(p_items) e GROUP BY 1) t
      LEFT JOIN bd_control c ON c.id = t.id
     ORDER BY t.id
  LOOP
    IF v_linea.encontrada IS NULL OR upper(btrim(coalesce(v_linea.nro_oc, ''))) <> v_nro_oc THEN
      RAISE EXCEPTION 'Ítem de OC inválido';
    END IF;
    IF upper(coalesce(v_linea.estado_pago, '')) LIKE '%ANULAD%' OR upper(coalesce(v_linea.estado_pago, '')) LIKE '%REEMPLAZAD%' THEN
      RAISE EXCEPTION 'La OC ya no está vigente o no existe';
    END IF;
    -- Same margin as the program, with room for one binary rounding of the decimal quantities;
    -- a line with nothing left to dispatch takes no margin at all.
    IF v_linea.total - v_linea.saldo_real > c_tolerancia + 1e-9
       OR (v_linea.saldo_real <= 1e-9 AND v_linea.total > 0) THEN
      RAISE EXCEPTION 'La cantidad de % supera el saldo disponible %',
        coalesce(v_linea.cod_prod, ''), to_char(v_linea.saldo, 'FM999999999999990.00');
    END IF;
  END LOOP;

  PERFORM pg_advisory_xact_lock(hashtextextended('quirsola_crear_guia:' || c_serie, 0));
  SELECT greatest(coalesce(max(quirsola_interno.guia_numero(nro_guia)), 0),
                  coalesce((SELECT ultimo FROM quirsola_interno.numeros_guia_enviados WHERE serie = c_serie), 0)) + 1
    INTO v_siguiente
    FROM bd_guias
   WHERE quirsola_interno.guia_serie(nro_guia) = c_serie;
  IF v_siguiente > 99999999 THEN
    RAISE EXCEPTION 'Se agotó la numeración de guías de la serie %', c_serie;
  END IF;
  v_nro_guia := c_serie || '-' || v_siguiente::text;

  v_detalle := CASE WHEN jsonb_typeof(p_header -> 'detalle_json') = 'object' THEN p_header -> 'detalle_json'
                    ELSE '{}'::jsonb END;
  -- A new guide never carries a despatch JSON: that is stored only by the send claim.
  v_detalle := v_detalle - 'sunat_payload' - 'sunat_payload_guardado_en' - 'regularizacion_v48';

  FOR v_item IN SELECT e FROM jsonb_array_elements(p_items) WITH ORDINALITY AS x(e, n) ORDER BY n LOOP
    INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, bd_control_id,
                          estado, estado_sunat, ticket_sunat, cdr_codigo, cdr_mensaje,
                          punto_partida, punto_llegada, destinatario_ruc, destinatario_nombre, proyecto, centro_costo,
                          motivo_traslado, peso_total, fecha_entrega, modalidad_transporte,
                          transportista_ruc, transportista_razon, transportista_mtc, placa, conductor_doc, detalle_json)
    SELECT v_nro_guia, p_header ->> 'fecha', v_nro_oc, c.cod_prod, (v_item ->> 'cantidad')::double precision, c.id,
           'REGISTRADA INTERNA', 'NO ENVIADA', NULL, NULL, NULL,
           p_header ->> 'punto_partida', p_header ->> 'punto_llegada',
           p_header ->> 'destinatario_ruc', p_header ->> 'destinatario_nombre',
           p_header ->> 'proyecto', p_header ->> 'centro_costo', p_header ->> 'motivo_traslado',
           (p_header ->> 'peso_total')::double precision, p_header ->> 'fecha_entrega',
           p_header ->> 'modalidad_transporte', p_header ->> 'transportista_ruc', p_header ->> 'transportista_razon',
           p_header ->> 'transportista_mtc', p_header ->> 'placa', p_header ->> 'conductor_doc', v_detalle
      FROM bd_control c
     WHERE c.id = (v_item ->> 'id')::numeric::bigint;
    v_filas := v_filas + 1;
  END LOOP;

  -- The margin above may take a balance a hair below zero; it is closed at zero instead.
  UPDATE bd_control c
     SET saldo_pendiente_despacho = greatest(coalesce(c.saldo_pendiente_despacho, 0) - t.total, 0),
         cant_despachada = coalesce(c.cant_despachada, 0) + t.total
    FROM (SELECT (e ->> 'id')::numeric::bigint AS id, sum((e ->> 'cantidad')::double precision) AS total
            FROM jsonb_array_elements(p_items) e GROUP BY 1) t
   WHERE c.id = t.id;

  PERFORM quirsola_interno.exigir_existencias(v_antes, 'La guía ' || v_nro_guia, true);

  RETURN jsonb_build_object('nro_guia', v_nro_guia, 'filas', v_filas);
END
$$;
