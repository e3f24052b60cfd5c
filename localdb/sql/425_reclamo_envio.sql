-- The send claim of a guide must reach its rows while the request that made it still waits.
--
-- The program claims a guide (a conditional update of its rows that stores the despatch JSON and
-- the claim's identity under detalle_json.sunat_envio, with plazo_s seconds) just before it sends
-- it. When the rows are locked longer than the program's database time-out, the request gives up
-- without sending; an update that went on waiting and committed afterwards would leave the guide
-- claimed by nobody. This trigger refuses such a claim when its statement has waited longer than
-- plazo_s, measured on the database's own clock, so the PCs' clocks do not matter.
--
-- The claim's time is the database's too: whatever time the program wrote, the trigger puts the
-- statement's time in sunat_envio.reclamado_en, so no PC's clock opens or shortens the window in
-- which a send is taken as in flight. A claim begins with its send not begun (envio_iniciado_en
-- null); quirsola_iniciar_envio_guia records, before the first byte of the send, that the send of
-- that claim began. A claim whose rows show the send never began sent nothing, so it may be taken
-- back; one whose rows show it began may be at SUNAT whatever the PC's files say.

CREATE SCHEMA IF NOT EXISTS quirsola_interno;

CREATE OR REPLACE FUNCTION quirsola_interno.reclamo_envio_a_tiempo()
RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_plazo text;
BEGIN
  IF jsonb_typeof(NEW.detalle_json) IS DISTINCT FROM 'object'
     OR upper(btrim(coalesce(NEW.estado_sunat, ''))) <> 'PENDIENTE CDR'
     OR upper(btrim(coalesce(OLD.estado_sunat, ''))) = 'PENDIENTE CDR' THEN
    RETURN NEW;
  END IF;
  -- statement_timestamp(), not clock_timestamp(): every row of one claim gets the same time.
  IF jsonb_typeof(NEW.detalle_json -> 'sunat_envio') = 'object' THEN
    NEW.detalle_json := jsonb_set(NEW.detalle_json, '{sunat_envio}',
                                  (NEW.detalle_json -> 'sunat_envio')
                                  || jsonb_build_object('reclamado_en', floor(extract(epoch FROM statement_timestamp()))::bigint,
                                                        'envio_iniciado_en', NULL));
  END IF;
  v_plazo := NEW.detalle_json -> 'sunat_envio' ->> 'plazo_s';
  IF v_plazo IS NULL OR v_plazo !~ '^[0-9]{1,6}$' THEN
    RETURN NEW;
  END IF;
  IF clock_timestamp() - statement_timestamp() > make_interval(secs => v_plazo::integer) THEN
    RAISE EXCEPTION 'Reclamo de envío de la guía % llegó tarde; no se aplicó', NEW.nro_guia
      USING ERRCODE = 'lock_not_available';
  END IF;
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS quirsola_reclamo_envio_a_tiempo ON bd_guias;
CREATE TRIGGER quirsola_reclamo_envio_a_tiempo BEFORE UPDATE ON bd_guias
  FOR EACH ROW EXECUTE FUNCTION quirsola_interno.reclamo_envio_a_tiempo();

-- Records, under the rows' locks, that the send of claim p_reclamo begins: every row must still
-- carry that claim, without ticket and with its send not begun. Anything else (the claim taken
-- back, another claim in its place, a send already begun) is refused, and the caller sends nothing.
CREATE OR REPLACE FUNCTION quirsola_iniciar_envio_guia(p_nro text, p_reclamo text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_nro      text := upper(btrim(coalesce(p_nro, '')));
  v_filas    integer;
  v_nuestras integer;
  v_en       bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF btrim(coalesce(p_reclamo, '')) = '' THEN
    RAISE EXCEPTION 'Reclamo de envío sin identidad; no se envió';
  END IF;
  PERFORM 1 FROM bd_guias WHERE nro_guia = v_nro ORDER BY id FOR UPDATE;
  SELECT count(*),
         count(*) FILTER (WHERE upper(btrim(coalesce(estado_sunat, ''))) = 'PENDIENTE CDR'
                            AND btrim(coalesce(ticket_sunat, '')) = ''
                            AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo
                            AND jsonb_typeof(quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                             -> 'envio_iniciado_en') = 'null')
    INTO v_filas, v_nuestras
    FROM bd_guias WHERE nro_guia = v_nro;
  IF v_filas = 0 OR v_nuestras <> v_filas THEN
    RAISE EXCEPTION 'El reclamo de envío de la guía % ya no está vigente; no se envió', v_nro;
  END IF;
  v_en := floor(extract(epoch FROM clock_timestamp()))::bigint;
  UPDATE bd_guias
     SET detalle_json = jsonb_set(quirsola_detalle_objeto_v48(detalle_json), '{sunat_envio,envio_iniciado_en}',
                                  to_jsonb(v_en))
   WHERE nro_guia = v_nro;
  RETURN jsonb_build_object('ok', true, 'envio_iniciado_en', v_en);
END
$$;

-- The database's clock, in seconds since 1970: the one clock every PC measures claims by.
CREATE OR REPLACE FUNCTION quirsola_reloj_envio()
RETURNS jsonb
LANGUAGE sql VOLATILE AS $$
  SELECT jsonb_build_object('ahora', floor(extract(epoch FROM clock_timestamp()))::bigint);
$$;
