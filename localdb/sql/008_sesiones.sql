-- Sessions held by the database: signing in opens one and names it in the token (`session_id`),
-- renewing keeps it going for its twelve hours, signing out or any change of the user's rights
-- ends it, and every check of 008_derechos.sql refuses a token whose session is no longer live.
-- The sign-in counts the failures of each name and locks the name for a growing time.
--
-- Nothing here is offered by the REST layer: the tables live in quirsola_interno, and only the
-- entry points of public (quirsola_iniciar_sesion, quirsola_renovar_sesion, quirsola_cerrar_sesion
-- and the administrator's two) reach them, each with the owner's rights.

CREATE SCHEMA IF NOT EXISTS quirsola_interno;
-- The token's life is now a setting of its own (ajustes_ingreso).
DROP FUNCTION IF EXISTS quirsola_interno.vida_token_segundos();

-- The figures of sign-in and sessions: one row, changed by the owner (a test shortens the token's
-- life here; the local stack's scripts/run sets it from its environment).
CREATE TABLE IF NOT EXISTS quirsola_interno.ajustes_ingreso (
  id                      boolean PRIMARY KEY DEFAULT true CHECK (id),
  vida_token_segundos     integer NOT NULL DEFAULT 3600 CHECK (vida_token_segundos BETWEEN 1 AND 3600),
  vida_sesion_segundos    integer NOT NULL DEFAULT 43200 CHECK (vida_sesion_segundos BETWEEN 60 AND 43200),
  -- Failures of one name before it is locked, the first lock, and the longest one (each further
  -- lock doubles the one before).
  fallos_permitidos       integer NOT NULL DEFAULT 5 CHECK (fallos_permitidos BETWEEN 1 AND 100),
  bloqueo_segundos        integer NOT NULL DEFAULT 60 CHECK (bloqueo_segundos BETWEEN 1 AND 86400),
  bloqueo_maximo_segundos integer NOT NULL DEFAULT 3600 CHECK (bloqueo_maximo_segundos BETWEEN 1 AND 86400)
);
INSERT INTO quirsola_interno.ajustes_ingreso (id) VALUES (true) ON CONFLICT (id) DO NOTHING;
REVOKE ALL ON quirsola_interno.ajustes_ingreso FROM PUBLIC;

-- One row per sign-in. The renewal secret is kept as its digest only; a deleted user takes his
-- sessions with him, so a token of his can never stand for a new user given the same name.
CREATE TABLE IF NOT EXISTS quirsola_interno.sesiones (
  id             text PRIMARY KEY,
  usuario_id     bigint NOT NULL REFERENCES bd_usuarios (id) ON DELETE CASCADE,
  usuario        text NOT NULL,
  creada         timestamptz NOT NULL DEFAULT now(),
  vence          timestamptz NOT NULL,
  -- The current token's expiry, and the digest of the one renewal secret that renews it.
  token_vence    timestamptz NOT NULL,
  secreto_huella text NOT NULL,
  terminada      timestamptz,
  motivo         text
);
CREATE INDEX IF NOT EXISTS sesiones_usuario ON quirsola_interno.sesiones (usuario_id) WHERE terminada IS NULL;
REVOKE ALL ON quirsola_interno.sesiones FROM PUBLIC;

-- Failed sign-ins per name as typed (upper-cased), names that exist or not alike.
CREATE TABLE IF NOT EXISTS quirsola_interno.intentos_ingreso (
  usuario         text PRIMARY KEY,
  fallos          integer NOT NULL DEFAULT 0,
  bloqueos        integer NOT NULL DEFAULT 0,
  bloqueado_hasta timestamptz,
  ultimo_fallo    timestamptz
);
REVOKE ALL ON quirsola_interno.intentos_ingreso FROM PUBLIC;

CREATE OR REPLACE FUNCTION quirsola_interno.ajustes() RETURNS quirsola_interno.ajustes_ingreso
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
  SELECT a FROM quirsola_interno.ajustes_ingreso a WHERE a.id
$$;

CREATE OR REPLACE FUNCTION quirsola_interno.huella_secreto(p_secreto text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT encode(extensions.digest(convert_to(coalesce(p_secreto, ''), 'UTF8'), 'sha256'), 'hex')
$$;

-- Whether the request's token names a live session of its user, the user still of that name.
-- Reads one row by its key; the checks of 008_derechos.sql call it once per statement.
CREATE OR REPLACE FUNCTION quirsola_interno.sesion_viva(p_claims jsonb) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT EXISTS (
    SELECT 1 FROM quirsola_interno.sesiones s JOIN bd_usuarios u ON u.id = s.usuario_id
    WHERE s.id = p_claims ->> 'session_id' AND s.terminada IS NULL AND s.vence > now()
      AND u.usuario = p_claims ->> 'usuario')
$$;

-- Ends the live sessions of one user, but the one given (an administrator's own, when his rights
-- stay); how many it ended.
CREATE OR REPLACE FUNCTION quirsola_interno.terminar_sesiones(p_usuario_id bigint, p_motivo text, p_salvo text DEFAULT NULL)
RETURNS integer
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_n integer;
BEGIN
  UPDATE quirsola_interno.sesiones SET terminada = now(), motivo = p_motivo
  WHERE usuario_id = p_usuario_id AND terminada IS NULL AND id IS DISTINCT FROM p_salvo;
  GET DIAGNOSTICS v_n = ROW_COUNT;
  RETURN v_n;
END
$$;

-- A change of what the user may do ends his sessions, from the moment it commits: a new name,
-- role, state or password. A correction of the full name changes no right and ends nothing. An
-- administrator who changes his own password while keeping his rights goes on in the session he
-- works in; his other sessions end. The password rewritten by sign-in itself (a legacy value
-- replaced by bcrypt) is the same password and ends nothing.
CREATE OR REPLACE FUNCTION quirsola_interno.usuarios_terminar_sesiones() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_claims jsonb := quirsola_interno.claims();
  v_motivo text;
  v_salvo  text;
BEGIN
  IF NEW.usuario IS DISTINCT FROM OLD.usuario THEN
    v_motivo := 'USUARIO';
  ELSIF NEW.rol IS DISTINCT FROM OLD.rol THEN
    v_motivo := 'ROL';
  ELSIF NEW.estado IS DISTINCT FROM OLD.estado THEN
    v_motivo := 'ESTADO';
  ELSIF NEW.clave IS DISTINCT FROM OLD.clave AND coalesce(current_setting('quirsola.clave_rehecha', true), '') <> 'on' THEN
    v_motivo := 'CLAVE';
    IF v_claims ->> 'usuario' = OLD.usuario THEN
      v_salvo := v_claims ->> 'session_id';
    END IF;
  ELSE
    RETURN NEW;
  END IF;
  PERFORM quirsola_interno.terminar_sesiones(OLD.id, v_motivo, v_salvo);
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS bd_usuarios_sesiones ON bd_usuarios;
CREATE TRIGGER bd_usuarios_sesiones AFTER UPDATE ON bd_usuarios
  FOR EACH ROW EXECUTE FUNCTION quirsola_interno.usuarios_terminar_sesiones();

-- What the program holds of a session: the user's row, the token and its life, the session's
-- id and a fresh renewal secret (answered once, kept here as its digest).
CREATE OR REPLACE FUNCTION quirsola_interno.respuesta_sesion(p_sesion text, p_usuario_id bigint) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_fila    bd_usuarios%ROWTYPE;
  v_ahora   bigint := floor(extract(epoch FROM now()))::bigint;
  v_vida    integer := (quirsola_interno.ajustes()).vida_token_segundos;
  v_secreto text := encode(extensions.gen_random_bytes(32), 'hex');
  v_vence   timestamptz;
BEGIN
  SELECT * INTO v_fila FROM bd_usuarios WHERE id = p_usuario_id;
  UPDATE quirsola_interno.sesiones
  SET secreto_huella = quirsola_interno.huella_secreto(v_secreto), token_vence = to_timestamp(v_ahora + v_vida)
  WHERE id = p_sesion
  RETURNING vence INTO v_vence;
  RETURN jsonb_build_object(
    'ok', true,
    'usuario', v_fila.usuario, 'nombre_completo', v_fila.nombre_completo, 'rol', v_fila.rol, 'estado', v_fila.estado,
    'sesion', p_sesion, 'secreto', v_secreto, 'vence_en', v_vida,
    'sesion_vence_en', greatest(0, floor(extract(epoch FROM v_vence - now())))::bigint,
    'token', quirsola_interno.firmar_jwt(jsonb_build_object(
      'role', 'authenticated', 'aud', 'authenticated', 'sub', v_fila.usuario, 'usuario', v_fila.usuario, 'rol', v_fila.rol,
      'session_id', p_sesion, 'iat', v_ahora, 'exp', v_ahora + v_vida)));
END
$$;

-- Opens a session of the user of that name (sign-in, and the test suites' way to act as a user).
CREATE OR REPLACE FUNCTION quirsola_interno.sesion_de(p_usuario text) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_id     bigint;
  v_sesion text := encode(extensions.gen_random_bytes(16), 'hex');
BEGIN
  SELECT id INTO v_id FROM bd_usuarios WHERE usuario = p_usuario;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'El usuario % no existe', p_usuario;
  END IF;
  INSERT INTO quirsola_interno.sesiones (id, usuario_id, usuario, vence, token_vence, secreto_huella)
  VALUES (v_sesion, v_id, p_usuario, now() + make_interval(secs => (quirsola_interno.ajustes()).vida_sesion_segundos), now(), '');
  RETURN quirsola_interno.respuesta_sesion(v_sesion, v_id);
END
$$;

-- A row of the audit trail written by the sign-in itself, which has no user yet.
CREATE OR REPLACE FUNCTION quirsola_interno.auditar_ingreso(p_usuario text, p_accion text, p_detalle text) RETURNS void
LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (NULL, 'SEGURIDAD', p_accion, left(p_usuario, 200), p_detalle)
$$;

-- Stored password values a sign-in may check: a PBKDF2 value of more rounds than the earlier
-- program ever wrote (600,000) would let one anonymous guess hold the database for seconds.
CREATE OR REPLACE FUNCTION quirsola_interno.clave_admisible(p text) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT p IS NULL OR p NOT LIKE 'pbkdf2\_sha256$%'
         OR coalesce(substring(p FROM '^pbkdf2_sha256\$([0-9]{1,7})\$')::integer BETWEEN 1 AND 600000, false)
$$;

-- The refusal of every sign-in that fails, whatever the reason; the lock's when a name is locked.
CREATE OR REPLACE FUNCTION quirsola_interno.error_credenciales() RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT 'usuario o contraseña incorrectos' $$;
CREATE OR REPLACE FUNCTION quirsola_interno.error_bloqueo() RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT 'Demasiados intentos fallidos con este usuario: espere unos minutos antes de volver a intentar'
$$;

-- Sign-in: the name upper-cased and trimmed, the password trimmed; only an ACTIVO user. An unknown
-- name, a wrong password and an account that is not active get one answer, after the same hash
-- work; a name locked by its failures gets the lock's answer, also with the right password. The
-- refusals are answers, not errors, so the count and the audit rows they write are kept. The one
-- function the public key may call besides the renewal.
CREATE OR REPLACE FUNCTION quirsola_iniciar_sesion(p_usuario text, p_clave text) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_usuario  text := upper(btrim(coalesce(p_usuario, ''), E' \t\r\n'));
  v_clave    text := btrim(coalesce(p_clave, ''), E' \t\r\n');
  v_ajustes  quirsola_interno.ajustes_ingreso := quirsola_interno.ajustes();
  v_intento  quirsola_interno.intentos_ingreso%ROWTYPE;
  v_fila     bd_usuarios%ROWTYPE;
  v_coincide boolean := false;
  v_espera   integer;
BEGIN
  IF v_usuario = '' OR v_clave = '' THEN
    RETURN jsonb_build_object('ok', false, 'error', 'complete usuario y contraseña');
  END IF;
  -- The name's row is locked for the whole attempt: attempts at one name go one after another, so
  -- the count and the lock cannot be overtaken by guesses sent side by side.
  INSERT INTO quirsola_interno.intentos_ingreso (usuario) VALUES (v_usuario) ON CONFLICT (usuario) DO NOTHING;
  SELECT * INTO v_intento FROM quirsola_interno.intentos_ingreso WHERE usuario = v_usuario FOR UPDATE;
  IF v_intento.bloqueado_hasta > now() THEN
    PERFORM quirsola_interno.auditar_ingreso(v_usuario, 'INGRESO RECHAZADO',
      'Usuario bloqueado por intentos fallidos hasta ' || to_char(timezone('America/Lima', v_intento.bloqueado_hasta), 'DD/MM/YYYY HH24:MI:SS'));
    RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_bloqueo(), 'bloqueado', true);
  END IF;

  SELECT * INTO v_fila FROM bd_usuarios WHERE usuario = v_usuario AND estado = 'ACTIVO' AND quirsola_interno.clave_admisible(clave) LIMIT 1;
  IF FOUND THEN
    v_coincide := quirsola_interno.clave_coincide(v_clave, v_fila.clave);
  ELSE
    -- As long as a wrong password for a user of the program's own bcrypt cost, so the time does
    -- not tell which names exist.
    PERFORM extensions.crypt(v_clave, '$2a$10$abcdefghijklmnopqrstuu');
  END IF;

  IF NOT v_coincide THEN
    v_intento.fallos := v_intento.fallos + 1;
    IF v_intento.fallos >= v_ajustes.fallos_permitidos THEN
      v_espera := least(v_ajustes.bloqueo_maximo_segundos::bigint,
                        v_ajustes.bloqueo_segundos::bigint * (2::bigint ^ least(v_intento.bloqueos, 20)))::integer;
      UPDATE quirsola_interno.intentos_ingreso
      SET fallos = 0, bloqueos = bloqueos + 1, bloqueado_hasta = now() + make_interval(secs => v_espera), ultimo_fallo = now()
      WHERE usuario = v_usuario;
      PERFORM quirsola_interno.auditar_ingreso(v_usuario, 'BLOQUEO POR INTENTOS',
        v_ajustes.fallos_permitidos || ' intentos fallidos: bloqueado ' || v_espera || ' s');
      RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_bloqueo(), 'bloqueado', true);
    END IF;
    UPDATE quirsola_interno.intentos_ingreso SET fallos = v_intento.fallos, ultimo_fallo = now() WHERE usuario = v_usuario;
    PERFORM quirsola_interno.auditar_ingreso(v_usuario, 'INGRESO RECHAZADO', 'Intento fallido ' || v_intento.fallos);
    RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_credenciales());
  END IF;

  -- A right password clears the count; the locks so far still make the next lock longer for a
  -- day, so guesses spread between the user's own sign-ins keep growing the wait.
  UPDATE quirsola_interno.intentos_ingreso
  SET fallos = 0, bloqueos = CASE WHEN ultimo_fallo < now() - interval '1 day' THEN 0 ELSE bloqueos END
  WHERE usuario = v_usuario;
  IF NOT quirsola_interno.clave_es_bcrypt(v_fila.clave) THEN
    -- Conditional on the value just checked, so a password an administrator set meanwhile stays.
    PERFORM set_config('quirsola.clave_rehecha', 'on', true);
    UPDATE bd_usuarios SET clave = quirsola_interno.clave_hash(v_clave) WHERE id = v_fila.id AND clave = v_fila.clave;
    PERFORM set_config('quirsola.clave_rehecha', '', true);
  END IF;
  RETURN quirsola_interno.sesion_de(v_fila.usuario);
END
$$;

-- Renewal: the session's renewal secret, once, for a fresh token and the next secret, while the
-- session is live and its user ACTIVO. It needs no token: a PC that slept past its token's life
-- renews with the public key alone. Anything else is refused as an ended session.
DROP FUNCTION IF EXISTS quirsola_renovar_sesion();
CREATE OR REPLACE FUNCTION quirsola_renovar_sesion(p_sesion text, p_secreto text) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_sesion quirsola_interno.sesiones%ROWTYPE;
BEGIN
  SELECT s.* INTO v_sesion FROM quirsola_interno.sesiones s JOIN bd_usuarios u ON u.id = s.usuario_id
  WHERE s.id = p_sesion AND s.terminada IS NULL AND s.vence > now()
    AND s.secreto_huella = quirsola_interno.huella_secreto(p_secreto)
    AND u.usuario = s.usuario AND btrim(u.usuario) <> '' AND upper(btrim(u.estado)) = 'ACTIVO'
  FOR UPDATE OF s;
  IF NOT FOUND OR coalesce(p_secreto, '') = '' THEN
    RAISE EXCEPTION 'Su sesión terminó: vuelva a ingresar' USING ERRCODE = 'PT401';
  END IF;
  RETURN quirsola_interno.respuesta_sesion(v_sesion.id, v_sesion.usuario_id);
END
$$;

-- Sign-out: ends the request's own session (its token, or its renewal secret when the token has
-- lapsed). Ending a session already ended changes nothing and is not an error.
CREATE OR REPLACE FUNCTION quirsola_cerrar_sesion(p_sesion text DEFAULT NULL, p_secreto text DEFAULT NULL) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_claims jsonb := quirsola_interno.claims();
BEGIN
  UPDATE quirsola_interno.sesiones SET terminada = now(), motivo = 'SALIDA'
  WHERE terminada IS NULL
    AND ((v_claims ->> 'role' = 'authenticated' AND id = v_claims ->> 'session_id')
         OR (id = p_sesion AND coalesce(p_secreto, '') <> '' AND secreto_huella = quirsola_interno.huella_secreto(p_secreto)));
  RETURN jsonb_build_object('ok', true, 'terminada', FOUND);
END
$$;

-- The names locked now by their failures, for the administrator's users page.
CREATE OR REPLACE FUNCTION quirsola_ingresos_bloqueados() RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  PERFORM quirsola_interno.exigir_administrador();
  RETURN jsonb_build_object('ok', true, 'bloqueos', coalesce((
    SELECT jsonb_agg(jsonb_build_object(
             'usuario', i.usuario, 'bloqueos', i.bloqueos,
             'hasta', to_char(timezone('America/Lima', i.bloqueado_hasta), 'DD/MM/YYYY HH24:MI:SS'),
             'existe', EXISTS (SELECT 1 FROM bd_usuarios u WHERE u.usuario = i.usuario))
           ORDER BY i.bloqueado_hasta DESC, i.usuario)
    FROM quirsola_interno.intentos_ingreso i WHERE i.bloqueado_hasta > now()), '[]'::jsonb));
END
$$;

-- The administrator lifts the lock of one name (and forgets its failures), with its audit row.
CREATE OR REPLACE FUNCTION quirsola_desbloquear_ingreso(p_payload jsonb) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_usuario text;
BEGIN
  PERFORM quirsola_interno.exigir_administrador();
  v_usuario := upper(btrim(coalesce(p_payload ->> 'usuario', '')));
  IF v_usuario = '' THEN
    RAISE EXCEPTION 'Indique el usuario a desbloquear';
  END IF;
  DELETE FROM quirsola_interno.intentos_ingreso WHERE usuario = v_usuario;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'El usuario % no tiene intentos fallidos registrados', v_usuario;
  END IF;
  INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (quirsola_interno.usuario_token(), 'SEGURIDAD', 'DESBLOQUEO DE INGRESO', v_usuario, 'Bloqueo por intentos fallidos levantado');
  RETURN jsonb_build_object('ok', true, 'usuario', v_usuario);
END
$$;
