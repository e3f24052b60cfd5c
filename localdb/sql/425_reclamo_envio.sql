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

-- The send generation: every step of a send that the rows record (its start, its first byte, its
-- ticket, a send put back or taken back) takes the next number and stamps it in the claim. A copy
-- of the database keeps the number it had, so a database restored from a copy answers a number
-- lower than one a PC already saw: that PC then knows the rows may lack what it knows.
CREATE SEQUENCE IF NOT EXISTS quirsola_interno.generacion_envio;

CREATE OR REPLACE FUNCTION quirsola_interno.nueva_generacion_envio()
RETURNS bigint
LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT nextval('quirsola_interno.generacion_envio');
$$;

-- Each restore a PC found: the generation the restored database answered and the highest that
-- PC had seen. A claim stamped at or below the latest such generation existed in the copy, and
-- its send may have begun after the copy was taken: no other PC takes it for never begun.
CREATE TABLE IF NOT EXISTS quirsola_interno.restauraciones_envio (
  id            bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  hasta         bigint NOT NULL,
  vista         bigint NOT NULL,
  registrada_en timestamptz NOT NULL DEFAULT now()
);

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
                                                        'envio_iniciado_en', NULL,
                                                        'generacion_reclamo', quirsola_interno.nueva_generacion_envio()));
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
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_nro      text := upper(btrim(coalesce(p_nro, '')));
  v_filas    integer;
  v_nuestras integer;
  v_en       bigint;
  v_gen      bigint;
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
  v_gen := quirsola_interno.nueva_generacion_envio();
  UPDATE bd_guias
     SET detalle_json = jsonb_set(quirsola_detalle_objeto_v48(detalle_json), '{sunat_envio}',
                                  (quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio')
                                  || jsonb_build_object('envio_iniciado_en', v_en, 'generacion', v_gen))
   WHERE nro_guia = v_nro;
  RETURN jsonb_build_object('ok', true, 'envio_iniciado_en', v_en, 'generacion', v_gen);
END
$$;

-- Records, under the rows' locks, that the first byte of claim p_reclamo's send is about to be
-- written: the last step before the request can leave, kept where a folder copied back from a
-- backup cannot undo it. Every row must carry that claim begun, without ticket and without this
-- mark, and the start must be younger than the bound a send has to write its first byte in (the
-- program's kLimiteInicioEnvioSegundos), on this clock: a start older than that can never send,
-- so rows begun and without this mark prove, once that bound passed, that nothing left.
CREATE OR REPLACE FUNCTION quirsola_marcar_primer_byte_guia(p_nro text, p_reclamo text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_nro      text := upper(btrim(coalesce(p_nro, '')));
  v_filas    integer;
  v_nuestras integer;
  v_en       bigint;
  v_gen      bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF btrim(coalesce(p_reclamo, '')) = '' THEN
    RAISE EXCEPTION 'Reclamo de envío sin identidad; no se envió';
  END IF;
  PERFORM 1 FROM bd_guias WHERE nro_guia = v_nro ORDER BY id FOR UPDATE;
  v_en := floor(extract(epoch FROM clock_timestamp()))::bigint;
  SELECT count(*),
         count(*) FILTER (WHERE upper(btrim(coalesce(estado_sunat, ''))) = 'PENDIENTE CDR'
                            AND btrim(coalesce(ticket_sunat, '')) = ''
                            AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo
                            AND (quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'envio_iniciado_en')
                                ~ '^[0-9]{1,12}$'
                            AND v_en - (quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                        ->> 'envio_iniciado_en')::bigint < 20
                            AND coalesce(jsonb_typeof(quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio'
                                                      -> 'primer_byte_en'), 'null') = 'null')
    INTO v_filas, v_nuestras
    FROM bd_guias WHERE nro_guia = v_nro;
  IF v_filas = 0 OR v_nuestras <> v_filas THEN
    RAISE EXCEPTION 'El envío de la guía % ya no puede empezar (su reclamo cambió o pasó su plazo); no se envió', v_nro;
  END IF;
  v_gen := quirsola_interno.nueva_generacion_envio();
  UPDATE bd_guias
     SET detalle_json = jsonb_set(quirsola_detalle_objeto_v48(detalle_json), '{sunat_envio}',
                                  (quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio')
                                  || jsonb_build_object('primer_byte_en', v_en, 'generacion', v_gen))
   WHERE nro_guia = v_nro;
  RETURN jsonb_build_object('ok', true, 'primer_byte_en', v_en, 'generacion', v_gen);
END
$$;

-- The database's clock, in seconds since 1970: the one clock every PC measures claims by; and
-- its send generation, which a PC compares with the highest it saw to learn that the database
-- was restored from an older copy.
CREATE OR REPLACE FUNCTION quirsola_reloj_envio()
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  RETURN jsonb_build_object('ahora', floor(extract(epoch FROM clock_timestamp()))::bigint,
                            'generacion', (SELECT CASE WHEN is_called THEN last_value ELSE 0 END
                                             FROM quirsola_interno.generacion_envio),
                            'restauracion', (SELECT coalesce(max(id), 0) FROM quirsola_interno.restauraciones_envio),
                            'restaurada_hasta', (SELECT coalesce(max(hasta), 0) FROM quirsola_interno.restauraciones_envio));
END
$$;

-- Records that a PC found the database restored: it had seen generation p_vista, higher than the
-- database's now. The generations go on past p_vista, so no number is given twice; every PC then
-- learns of the restore from quirsola_reloj_envio, whether or not it saw a higher number itself.
-- One restore is one event: a PC that finds the database below what it saw after another PC
-- recorded a restore it had not yet learned of (p_conocida, the latest restore that PC knew; null
-- when it never looked), while the database stands above where that restore left it, finds that
-- same restore. The generations go on past what it saw, and no
-- second restore is recorded, so the claims made since the first PC found it are not taken for
-- claims of the copy.
DROP FUNCTION IF EXISTS quirsola_registrar_restauracion_envios(bigint);
CREATE OR REPLACE FUNCTION quirsola_registrar_restauracion_envios(p_vista bigint, p_conocida bigint DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_actual bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  LOCK TABLE quirsola_interno.restauraciones_envio IN EXCLUSIVE MODE;
  SELECT CASE WHEN is_called THEN last_value ELSE 0 END INTO v_actual FROM quirsola_interno.generacion_envio;
  IF coalesce(p_vista, 0) <= v_actual THEN
    RETURN jsonb_build_object('ok', true, 'registrada', false);
  END IF;
  -- The database going back below where the latest restore left it is another restore.
  IF p_conocida IS NOT NULL
     AND EXISTS (SELECT 1 FROM quirsola_interno.restauraciones_envio WHERE id > p_conocida)
     AND v_actual > (SELECT max(hasta) FROM quirsola_interno.restauraciones_envio) THEN
    PERFORM setval('quirsola_interno.generacion_envio', p_vista);
    RETURN jsonb_build_object('ok', true, 'registrada', false, 'ya_registrada', true);
  END IF;
  INSERT INTO quirsola_interno.restauraciones_envio (hasta, vista) VALUES (v_actual, p_vista);
  PERFORM setval('quirsola_interno.generacion_envio', p_vista);
  RETURN jsonb_build_object('ok', true, 'registrada', true, 'restaurada_hasta', v_actual);
END
$$;

-- Records the ticket the service answered to the send of claim p_reclamo, whatever became of the
-- rows meanwhile: the service's answer is SUNAT's word on the guide and is never dropped. Rows
-- still carrying that claim without ticket get it, as any send. Rows annulled meanwhile (another
-- PC registered a BAJA or an annulment while this send was on its way) get it too, with a state
-- and a note that tell the firm SUNAT holds the guide live and what to do; their balances stay as
-- the annulment left them. Anything else (another ticket, another claim) is left as it is, and
-- the answer says so.
CREATE OR REPLACE FUNCTION quirsola_registrar_ticket_envio(p_nro text, p_reclamo text, p_ticket text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_nro      text := upper(btrim(coalesce(p_nro, '')));
  v_ticket   text := btrim(coalesce(p_ticket, ''));
  v_filas    integer;
  v_enviando integer;
  v_anuladas integer;
  v_gen      bigint;
  v_nota     text;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF btrim(coalesce(p_reclamo, '')) = '' OR v_ticket = '' OR length(v_ticket) > 200 THEN
    RAISE EXCEPTION 'Ticket o reclamo de envío inválido';
  END IF;
  PERFORM 1 FROM bd_guias WHERE nro_guia = v_nro ORDER BY id FOR UPDATE;
  SELECT count(*),
         count(*) FILTER (WHERE upper(btrim(coalesce(estado_sunat, ''))) = 'PENDIENTE CDR'
                            AND position('ANULAD' IN upper(coalesce(estado, ''))) = 0),
         count(*) FILTER (WHERE position('ANULAD' IN upper(coalesce(estado, ''))) > 0)
    INTO v_filas, v_enviando, v_anuladas
    FROM bd_guias
   WHERE nro_guia = v_nro
     AND btrim(coalesce(ticket_sunat, '')) = ''
     AND quirsola_detalle_objeto_v48(detalle_json) -> 'sunat_envio' ->> 'id' = p_reclamo;
  IF v_filas = 0 OR v_filas <> (SELECT count(*) FROM bd_guias WHERE nro_guia = v_nro)
     OR (v_enviando <> v_filas AND v_anuladas <> v_filas) THEN
    RETURN jsonb_build_object('ok', true, 'registrado', false);
  END IF;
  v_gen := quirsola_interno.nueva_generacion_envio();
  IF v_enviando = v_filas THEN
    UPDATE bd_guias
       SET ticket_sunat = v_ticket,
           detalle_json = jsonb_set(quirsola_detalle_objeto_v48(detalle_json), '{sunat_envio,generacion}', to_jsonb(v_gen))
     WHERE nro_guia = v_nro;
    PERFORM quirsola_interno.auditar_cambio('GUÍAS GRE', 'TICKET REGISTRADO', v_nro, jsonb_build_object('ticket_sunat', NULL),
                                            jsonb_build_object('ticket_sunat', v_ticket));
    RETURN jsonb_build_object('ok', true, 'registrado', true, 'anulada', false, 'generacion', v_gen);
  END IF;
  v_nota := format('SUNAT recibió esta guía (ticket %s) después de anularse en este sistema: para SUNAT la guía está '
                   'vigente. Dela de baja en SUNAT SOL; el saldo de la OC ya se restituyó, no registre otra baja ni '
                   'otra anulación.', v_ticket);
  UPDATE bd_guias
     SET ticket_sunat = v_ticket,
         estado_sunat = 'VIGENTE EN SUNAT TRAS ANULAR',
         cdr_mensaje = v_nota,
         detalle_json = jsonb_set(quirsola_detalle_objeto_v48(detalle_json), '{sunat_envio,generacion}', to_jsonb(v_gen))
   WHERE nro_guia = v_nro;
  INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
  SELECT to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'), coalesce(u.usuario, ''),
         coalesce(u.nombre_completo, ''), 'GUÍAS GRE', 'TICKET TRAS ANULAR', v_nro, v_nota
    FROM (SELECT quirsola_interno.usuario_token() AS usuario) t
    LEFT JOIN bd_usuarios u ON u.usuario = t.usuario;
  RETURN jsonb_build_object('ok', true, 'registrado', true, 'anulada', true, 'nota', v_nota, 'generacion', v_gen);
END
$$;
