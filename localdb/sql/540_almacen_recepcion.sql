-- Warehouse receptions: quirsola_registrar_recepcion records the physical arrival of goods against
-- one order line as one transaction and gives the reception its entry-note number (NIA).
--
-- The order line is locked (FOR UPDATE) before the active receptions of that line are summed, so
-- two receptions of the same line run one after the other and the second one sees what the first
-- one received: together they can never receive more than was ordered, internal entry notes of
-- the line included. The entry-note number is
-- drawn under a transaction-scoped advisory lock, so two receptions of different lines never get
-- the same NIA either.
--
-- A refusal is RAISE EXCEPTION (SQLSTATE P0001), which the REST layer answers with 400; the
-- program shows the text after its own prefix.
--
-- Only lines of current purchase orders can be received: an "OC-" number, not cancelled or
-- replaced, no newer version (higher MOD number) of the same order, and not marked NO-KARDEX
-- (no_kardex, or [NO-KARDEX] in garantia: the same lines the warehouse page lists). The balance is compared the way the page shows it, rounded to cents, so
-- a balance of 6.667 shown as 6.67 can be received as 6.67.

-- A reception's NIA number ("NIA-000017": 17; NULL for any other text), indexed so the next NIA is
-- read at once, not by a pattern over every reception.
CREATE OR REPLACE FUNCTION quirsola_interno.nia_numero(p_nia text) RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT substring(p_nia FROM '^NIA-([0-9]{1,15})$')::bigint $$;
CREATE INDEX IF NOT EXISTS bd_almacen_movimientos_nia_numero_idx
  ON bd_almacen_movimientos (quirsola_interno.nia_numero(nia));

-- The order-number rules of the program (base number and modification number), so that a line of
-- an order version replaced by a newer one is refused even when its lines were never marked.
CREATE OR REPLACE FUNCTION quirsola_oc_base(p_nro text) RETURNS text
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v text := upper(btrim(coalesce(p_nro, '')));
  p integer := position('MOD' IN v);
BEGIN
  IF p > 1 THEN
    v := left(v, p - 1);
  END IF;
  RETURN btrim(v, E'-., \t\r\n');
END;
$$;

CREATE OR REPLACE FUNCTION quirsola_oc_mod(p_nro text) RETURNS integer
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v text := upper(btrim(coalesce(p_nro, '')));
  p integer := position('MOD' IN v);
  r text;
BEGIN
  IF p = 0 THEN
    RETURN 0;
  END IF;
  r := regexp_replace(substr(v, p + 3), '[-.,[:space:]]', '', 'g');
  IF r !~ '^[+-]?[0-9]{1,9}$' THEN
    RETURN 1;
  END IF;
  RETURN r::integer;
END;
$$;

-- Helpers that the entry points share live in a schema of their own: the REST gateway offers the
-- functions of public only, so these are reached through the entry points and never called on
-- their own (900_grants.sql gives the gateway role the rights the entry points need to call them,
-- which run with their caller's rights).
CREATE SCHEMA IF NOT EXISTS quirsola_interno;

-- An order line admits receptions and kardex movements only while its version of the order is
-- live: neither annulled nor replaced, and no newer live version of the same order exists.
-- p_nro is the order number for the messages, p_movimientos what it would not admit.
CREATE OR REPLACE FUNCTION quirsola_interno.exigir_version_vigente(p_nro_oc text, p_estado_pago text,
                                                                  p_nro text, p_movimientos text)
RETURNS void LANGUAGE plpgsql STABLE AS $$
BEGIN
  IF upper(coalesce(p_estado_pago, '')) LIKE '%ANULAD%'
     OR upper(coalesce(p_estado_pago, '')) LIKE '%REEMPLAZAD%' THEN
    RAISE EXCEPTION 'La orden % está anulada o reemplazada; no admite %', p_nro, p_movimientos;
  END IF;
  IF EXISTS (SELECT 1 FROM bd_control c
              WHERE btrim(coalesce(c.nro_oc, '')) <> ''
                AND upper(coalesce(c.estado_pago, '')) NOT LIKE '%ANULAD%'
                AND upper(coalesce(c.estado_pago, '')) NOT LIKE '%REEMPLAZAD%'
                AND quirsola_oc_base(c.nro_oc) = quirsola_oc_base(p_nro_oc)
                AND quirsola_oc_mod(c.nro_oc) > quirsola_oc_mod(p_nro_oc)) THEN
    RAISE EXCEPTION 'La orden % fue reemplazada por una versión más reciente; no admite %', p_nro, p_movimientos;
  END IF;
END
$$;

-- The line of the replaced version that a MOD line took over, or NULL. The MOD marks every line
-- of the version it replaces "REEMPLAZADA POR <new number>" and gives each new line, in item
-- order, the first of those lines with the same product code, then, to the new lines still
-- without one, the first line left with the same item number; the same choice is made here.
CREATE OR REPLACE FUNCTION quirsola_interno.linea_tomada(p_control_id bigint)
RETURNS bigint LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_nro     text;
  v_nuevas  bd_control[];
  v_fuentes bigint[];
  v_fuente  bigint;
  v_i       integer;
BEGIN
  SELECT nro_oc INTO v_nro FROM bd_control WHERE id = p_control_id;
  IF v_nro IS NULL OR NOT EXISTS (SELECT 1 FROM bd_control WHERE estado_pago = 'REEMPLAZADA POR ' || v_nro) THEN
    RETURN NULL;
  END IF;
  v_nuevas := ARRAY(SELECT n FROM bd_control n WHERE n.nro_oc = v_nro ORDER BY n.item_nro, n.id);
  v_fuentes := array_fill(NULL::bigint, ARRAY[cardinality(v_nuevas)]);
  FOR v_i IN 1 .. cardinality(v_nuevas) LOOP
    CONTINUE WHEN btrim(coalesce(v_nuevas[v_i].cod_prod, '')) = '';
    SELECT s.id INTO v_fuente FROM bd_control s
     WHERE s.estado_pago = 'REEMPLAZADA POR ' || v_nro AND array_position(v_fuentes, s.id) IS NULL
       AND upper(btrim(coalesce(s.cod_prod, ''))) = upper(btrim(v_nuevas[v_i].cod_prod))
     ORDER BY s.item_nro, s.id LIMIT 1;
    IF FOUND THEN
      v_fuentes[v_i] := v_fuente;
    END IF;
  END LOOP;
  FOR v_i IN 1 .. cardinality(v_nuevas) LOOP
    CONTINUE WHEN v_fuentes[v_i] IS NOT NULL;
    SELECT s.id INTO v_fuente FROM bd_control s
     WHERE s.estado_pago = 'REEMPLAZADA POR ' || v_nro AND array_position(v_fuentes, s.id) IS NULL
       AND s.item_nro = v_nuevas[v_i].item_nro
     ORDER BY s.id LIMIT 1;
    IF FOUND THEN
      v_fuentes[v_i] := v_fuente;
    END IF;
  END LOOP;
  FOR v_i IN 1 .. cardinality(v_nuevas) LOOP
    IF v_nuevas[v_i].id = p_control_id THEN
      RETURN v_fuentes[v_i];
    END IF;
  END LOOP;
  RETURN NULL;
END
$$;

-- The line and, through every earlier version, the lines it took over.
CREATE OR REPLACE FUNCTION quirsola_interno.historia_linea(p_control_id bigint)
RETURNS bigint[] LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_ids bigint[] := '{}';
  v_id  bigint := p_control_id;
BEGIN
  WHILE v_id IS NOT NULL AND array_position(v_ids, v_id) IS NULL AND cardinality(v_ids) < 1000 LOOP
    v_ids := v_ids || v_id;
    v_id := quirsola_interno.linea_tomada(v_id);
  END LOOP;
  RETURN v_ids;
END
$$;

-- The line that now carries what was ordered, dispatched and received on a line: the line itself
-- while its version is live, else, through every later version, the line that took it over
-- (linea_tomada's choice). A replaced line that no newer line took over stays the answer: it
-- carried nothing the MOD had to keep.
CREATE OR REPLACE FUNCTION quirsola_interno.linea_vigente(p_control_id bigint)
RETURNS bigint LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_id     bigint := p_control_id;
  v_estado text;
  v_nueva  bigint;
  v_vistas bigint[] := '{}';
BEGIN
  WHILE v_id IS NOT NULL AND array_position(v_vistas, v_id) IS NULL AND cardinality(v_vistas) < 1000 LOOP
    v_vistas := v_vistas || v_id;
    SELECT estado_pago INTO v_estado FROM bd_control WHERE id = v_id;
    EXIT WHEN v_estado IS NULL OR v_estado NOT LIKE 'REEMPLAZADA POR %';
    SELECT n.id INTO v_nueva FROM bd_control n
     WHERE n.nro_oc = substr(v_estado, length('REEMPLAZADA POR ') + 1)
       AND quirsola_interno.linea_tomada(n.id) = v_id
     ORDER BY n.id LIMIT 1;
    EXIT WHEN NOT FOUND;
    v_id := v_nueva;
  END LOOP;
  RETURN v_id;
END
$$;

-- Locks the given lines and the lines that now carry them (linea_vigente), in id order, for a
-- write that gives quantities back to them. A MOD of one of their orders first takes the order's
-- MOD lock (quirsola_modificar_orden_v35), taken here before any line, so no MOD moves a line's
-- balance to a newer version between finding the carrying line and writing it.
CREATE OR REPLACE FUNCTION quirsola_interno.bloquear_lineas_vigentes(p_ids bigint[])
RETURNS void LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_base text;
BEGIN
  FOR v_base IN SELECT DISTINCT quirsola_oc_base(nro_oc) FROM bd_control WHERE id = ANY (p_ids) ORDER BY 1 LOOP
    PERFORM pg_advisory_xact_lock(hashtext('quirsola_mod:' || v_base));
  END LOOP;
  PERFORM 1 FROM bd_control
   WHERE id = ANY (p_ids)
      OR id IN (SELECT quirsola_interno.linea_vigente(i) FROM unnest(p_ids) i)
   ORDER BY id
   FOR UPDATE;
END
$$;

-- What has entered the warehouse against one order line: the ACTIVO receptions and the ACTIVO
-- internal entry notes of the line and of the lines it took over in earlier versions of the order.
-- Receptions and kardex entries both count against the one ordered quantity, so each path refuses
-- what the other already brought in, and a MOD does not make received goods receivable again.
-- States are read as the program reads them (trimmed, any case).
CREATE OR REPLACE FUNCTION quirsola_interno.ingresado_linea(p_control_id bigint)
RETURNS double precision LANGUAGE sql STABLE AS $$
  WITH h AS (SELECT quirsola_interno.historia_linea(p_control_id) AS ids)
  SELECT coalesce((SELECT sum(cantidad) FROM bd_almacen_movimientos, h
                    WHERE bd_control_id = ANY (h.ids) AND upper(btrim(coalesce(estado, ''))) = 'ACTIVO'), 0)
       + coalesce((SELECT sum(cantidad) FROM bd_kardex_movimientos, h
                    WHERE bd_control_id = ANY (h.ids) AND upper(btrim(coalesce(estado, ''))) = 'ACTIVO'
                      AND upper(btrim(coalesce(tipo, ''))) = 'INGRESO'), 0)
$$;

CREATE OR REPLACE FUNCTION quirsola_registrar_recepcion(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_control_id  bigint;
  v_cantidad    double precision;
  v_usuario     text;
  v_responsable text;
  v_linea       bd_control%ROWTYPE;
  v_nro         text;
  v_recibido    double precision;
  v_saldo       numeric;
  v_moneda      text;
  v_numero      bigint;
  v_nia         text;
  v_id          bigint;
  -- Lima's date and time whatever the session's time zone (the hosted database runs in UTC).
  v_ahora       timestamp := timezone('America/Lima', now());
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  -- A submission repeated with its form's key gets the first one's answer and writes nothing; the
  -- audit row the program describes is written with the write.
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_registrar_recepcion', p_payload ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_registrar_recepcion', p_payload ->> 'clave_envio',
                                                   quirsola_interno.auditar('ALMACÉN', 'INGRESO FÍSICO {nia}', '{control_id}', p_payload -> 'auditoria',
                                                                            quirsola_registrar_recepcion(p_payload - 'clave_envio' - 'auditoria')),
                                                   p_payload ->> 'usuario'));
  END IF;
  IF p_payload IS NULL OR jsonb_typeof(p_payload) <> 'object' THEN
    RAISE EXCEPTION 'Datos de la recepción inválidos';
  END IF;
  IF jsonb_typeof(p_payload -> 'control_id') IS DISTINCT FROM 'number' THEN
    RAISE EXCEPTION 'Ítem de orden inválido';
  END IF;
  IF (p_payload ->> 'control_id')::numeric <> trunc((p_payload ->> 'control_id')::numeric)
     OR (p_payload ->> 'control_id')::numeric NOT BETWEEN 1 AND 9000000000000000000 THEN
    RAISE EXCEPTION 'Ítem de orden inválido';
  END IF;
  v_control_id := (p_payload ->> 'control_id')::bigint;
  IF jsonb_typeof(p_payload -> 'cantidad') IS DISTINCT FROM 'number' THEN
    RAISE EXCEPTION 'Cantidad inválida';
  END IF;
  v_cantidad := (p_payload ->> 'cantidad')::double precision;
  IF v_cantidad <= 0 THEN
    RAISE EXCEPTION 'Cantidad inválida';
  END IF;
  PERFORM quirsola_interno.exigir_decimales(v_cantidad, 4, 'La cantidad recibida');
  v_usuario := btrim(coalesce(quirsola_interno.quien_actua(p_payload ->> 'usuario'), ''));
  IF v_usuario = '' THEN
    RAISE EXCEPTION 'Falta el usuario que registra la recepción';
  END IF;
  v_responsable := btrim(coalesce(p_payload ->> 'responsable', ''));
  IF v_responsable = '' THEN
    v_responsable := v_usuario;
  END IF;

  SELECT * INTO v_linea FROM bd_control WHERE id = v_control_id FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'El ítem % no existe en las órdenes', v_control_id;
  END IF;
  v_nro := upper(btrim(coalesce(v_linea.nro_oc, '')));
  IF v_nro NOT LIKE 'OC-%' THEN
    RAISE EXCEPTION 'El ítem % no pertenece a una orden de compra', v_control_id;
  END IF;
  PERFORM quirsola_interno.exigir_version_vigente(v_linea.nro_oc, v_linea.estado_pago, v_nro, 'recepciones');
  IF quirsola_interno.linea_sin_kardex(v_linea.no_kardex, v_linea.garantia) THEN
    RAISE EXCEPTION 'El ítem % de la orden % no entra al kardex', v_control_id, v_nro;
  END IF;

  -- Internal entry notes of the line count as received too: the kardex movements lock the same
  -- line row, so whichever comes second sees what the first one brought in.
  v_recibido := quirsola_interno.ingresado_linea(v_control_id);
  v_saldo := greatest(round((coalesce(v_linea.cant_pedida, 0) - v_recibido)::numeric, 2), 0);
  IF v_saldo <= 0 THEN
    RAISE EXCEPTION 'El ítem % de la orden % ya fue recibido por completo', v_control_id, v_nro;
  END IF;
  IF v_cantidad::numeric > v_saldo THEN
    RAISE EXCEPTION 'La cantidad % supera el saldo por recibir % del ítem % de la orden %',
      v_cantidad, v_saldo, v_control_id, v_nro;
  END IF;

  -- One number per reception; the lock is held until commit, so the next caller sees this row.
  PERFORM pg_advisory_xact_lock(hashtext('quirsola_nia'));
  SELECT coalesce(max(quirsola_interno.nia_numero(nia)), 0) + 1 INTO v_numero FROM bd_almacen_movimientos;
  v_nia := 'NIA-' || lpad(v_numero::text, 6, '0');

  v_moneda := CASE WHEN upper(btrim(coalesce(v_linea.moneda, ''))) LIKE '%DOL%'
                     OR upper(btrim(coalesce(v_linea.moneda, ''))) LIKE '%USD%'
                     OR position('$' IN coalesce(v_linea.moneda, '')) > 0
                   THEN 'USD' ELSE 'PEN' END;

  INSERT INTO bd_almacen_movimientos (nia, fecha, fecha_hora, nro_oc, bd_control_id, ruc_proveedor, proveedor,
                                      guia_proveedor, factura_proveedor, centro_costo, proyecto, codigo_producto,
                                      descripcion, um, cantidad, costo_unitario, moneda, responsable, estado,
                                      creado_por)
  VALUES (v_nia, to_char(v_ahora, 'DD/MM/YYYY'), to_char(v_ahora, 'DD/MM/YYYY HH24:MI:SS'), v_linea.nro_oc,
          v_control_id, coalesce(v_linea.ruc, ''), coalesce(v_linea.cliente, ''),
          btrim(coalesce(p_payload ->> 'guia_proveedor', '')), btrim(coalesce(p_payload ->> 'factura_proveedor', '')),
          coalesce(v_linea.centro_costo, ''), coalesce(v_linea.proyecto, ''), coalesce(v_linea.cod_prod, ''),
          coalesce(v_linea.descripcion, ''), coalesce(v_linea.um, ''), v_cantidad,
          coalesce(v_linea.valor_unitario, 0), v_moneda, v_responsable, 'ACTIVO', v_usuario)
  RETURNING id INTO v_id;

  RETURN jsonb_build_object(
    'nia', v_nia,
    'id', v_id,
    'control_id', v_control_id,
    'nro_oc', v_linea.nro_oc,
    'cantidad', v_cantidad,
    'recibido', v_recibido + v_cantidad,
    'saldo', greatest(v_saldo - v_cantidad::numeric, 0));
END;
$$;

-- Reverses one reception: only an ACTIVO row changes, so a second reversal neither overwrites the
-- first motive nor writes a second audit row. p_payload {id, motivo (as stored), usuario,
-- clave_envio?, auditoria?}. Answers {ok, message} or a refusal {ok: false, estado (the HTTP
-- status the program answers), error}.
--
-- Goods that already left cannot be taken back out: a reversal that would leave the product's
-- stock below zero is refused. It takes the stock lock of the reception's product code before it
-- reads the stock, so a reversal and an exit note of the same goods run one after the other and
-- the second one sees what the first one took.
CREATE OR REPLACE FUNCTION quirsola_revertir_recepcion(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_id     bigint;
  v_fila   bd_almacen_movimientos%ROWTYPE;
  v_codigo text;
  v_stock  numeric;  -- stock and quantity compared in decimal, exactly
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  -- A submission repeated with its form's key gets the first one's answer and writes nothing; the
  -- audit row the program describes is written with the reversal.
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_revertir_recepcion', p_payload ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_revertir_recepcion', p_payload ->> 'clave_envio',
                                                   quirsola_interno.auditar('ALMACÉN', 'REVERSIÓN RECEPCIÓN', '{id}', p_payload -> 'auditoria',
                                                                            quirsola_revertir_recepcion(p_payload - 'clave_envio' - 'auditoria')),
                                                   p_payload ->> 'usuario'));
  END IF;
  IF p_payload IS NULL OR jsonb_typeof(p_payload -> 'id') IS DISTINCT FROM 'number' THEN
    RAISE EXCEPTION 'Solicitud inválida';
  END IF;
  IF btrim(coalesce(p_payload ->> 'motivo', '')) = '' THEN
    RAISE EXCEPTION 'Indique motivo de reversión';
  END IF;
  PERFORM quirsola_interno.bloquear_existencias(ARRAY(
    SELECT codigo_producto FROM bd_almacen_movimientos WHERE id = (p_payload ->> 'id')::numeric));
  SELECT * INTO v_fila FROM bd_almacen_movimientos
   WHERE id = (p_payload ->> 'id')::numeric AND estado = 'ACTIVO' FOR UPDATE;
  IF FOUND THEN
    v_codigo := upper(btrim(coalesce(v_fila.codigo_producto, '')));
    v_stock := quirsola_kardex_stock_codigo(v_codigo);
    IF v_stock - coalesce(v_fila.cantidad, 0)::numeric < 0 THEN
      RAISE EXCEPTION 'No se puede revertir la recepción %: el stock de % quedaría en % (stock actual %, recepción de %); lo recibido ya salió del almacén',
        coalesce(nullif(v_fila.nia, ''), v_fila.id::text), v_codigo,
        trim_scale(round(v_stock - v_fila.cantidad::numeric, 4)), trim_scale(round(v_stock, 4)),
        trim_scale(round(v_fila.cantidad::numeric, 4))
        USING ERRCODE = 'P0001', HINT = '409';
    END IF;
  END IF;
  UPDATE bd_almacen_movimientos SET estado = 'REVERTIDO', motivo_reversion = p_payload ->> 'motivo'
   WHERE id = (p_payload ->> 'id')::numeric AND estado = 'ACTIVO'
  RETURNING id INTO v_id;
  IF v_id IS NOT NULL THEN
    RETURN jsonb_build_object('ok', true, 'id', v_id, 'message', 'Recepción revertida');
  END IF;
  IF EXISTS (SELECT 1 FROM bd_almacen_movimientos WHERE id = (p_payload ->> 'id')::numeric) THEN
    RAISE EXCEPTION 'La recepción ya fue revertida' USING ERRCODE = 'P0001', HINT = '409';
  END IF;
  RAISE EXCEPTION 'Recepción no encontrada' USING ERRCODE = 'P0001', HINT = '404';
END
$$;
