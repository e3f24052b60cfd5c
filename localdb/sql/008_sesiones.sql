-- Sessions held by the database: signing in opens one and names it in the token (`session_id`),
-- renewing keeps it going for its twelve hours, signing out or any change of the user's rights
-- ends it, and every check of 008_derechos.sql refuses a token whose session is no longer live.
-- The sign-in counts failures by name and by the client's address as the REST layer passes it:
-- guesses at a name from one address lock that name for that address alone, for a growing time,
-- so nobody can keep a user with the right password out from elsewhere; one address that fails
-- too often across names is held off before any hash work. A refusal of a lock writes nothing.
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
-- Failed checks one address may make across all names within a window before it is held off for
-- that window.
ALTER TABLE quirsola_interno.ajustes_ingreso
  ADD COLUMN IF NOT EXISTS fallos_por_origen integer NOT NULL DEFAULT 20 CHECK (fallos_por_origen BETWEEN 1 AND 10000),
  ADD COLUMN IF NOT EXISTS ventana_origen_segundos integer NOT NULL DEFAULT 600 CHECK (ventana_origen_segundos BETWEEN 1 AND 86400);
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

-- A table of an earlier version counted by name alone: its rows say nothing of an address, and a
-- lock of a name for everyone is what goes.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.tables
             WHERE table_schema = 'quirsola_interno' AND table_name = 'intentos_ingreso')
     AND NOT EXISTS (SELECT 1 FROM information_schema.columns
                     WHERE table_schema = 'quirsola_interno' AND table_name = 'intentos_ingreso'
                       AND column_name = 'origen') THEN
    DROP TABLE quirsola_interno.intentos_ingreso;
  END IF;
END
$$;
-- Failed sign-ins per name as typed (upper-cased) and client address, names that exist or not
-- alike. Rows of a day without a failure are aged out by the sign-in itself.
CREATE TABLE IF NOT EXISTS quirsola_interno.intentos_ingreso (
  usuario         text NOT NULL,
  origen          text NOT NULL DEFAULT '',
  fallos          integer NOT NULL DEFAULT 0,
  bloqueos        integer NOT NULL DEFAULT 0,
  bloqueado_hasta timestamptz,
  ultimo_fallo    timestamptz,
  PRIMARY KEY (usuario, origen)
);
CREATE INDEX IF NOT EXISTS intentos_ingreso_ultimo ON quirsola_interno.intentos_ingreso (ultimo_fallo);
CREATE INDEX IF NOT EXISTS intentos_ingreso_bloqueados ON quirsola_interno.intentos_ingreso (bloqueado_hasta) WHERE bloqueado_hasta IS NOT NULL;
REVOKE ALL ON quirsola_interno.intentos_ingreso FROM PUBLIC;

-- Failed checks per client address across names, within the current window.
CREATE TABLE IF NOT EXISTS quirsola_interno.intentos_origen (
  origen          text PRIMARY KEY,
  fallos          integer NOT NULL DEFAULT 0,
  desde           timestamptz NOT NULL DEFAULT now(),
  bloqueado_hasta timestamptz
);
CREATE INDEX IF NOT EXISTS intentos_origen_desde ON quirsola_interno.intentos_origen (desde);
REVOKE ALL ON quirsola_interno.intentos_origen FROM PUBLIC;

-- The client's address as the REST layer hands it on in the request's headers: the hosted
-- service's edge writes cf-connecting-ip, the local gateway x-real-ip and x-forwarded-for from the
-- connection; nothing outside a REST request.
CREATE OR REPLACE FUNCTION quirsola_interno.origen_cliente() RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT left(coalesce(nullif(btrim(h ->> 'cf-connecting-ip'), ''), nullif(btrim(h ->> 'x-real-ip'), ''),
                       nullif(btrim(split_part(h ->> 'x-forwarded-for', ',', 1)), ''), ''), 64)
  FROM (SELECT CASE WHEN left(btrim(v), 1) = '{' THEN v::jsonb ELSE '{}'::jsonb END AS h
        FROM coalesce(current_setting('request.headers', true), '') AS v) x
$$;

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

-- Whether the database holds no row at all of session p_id: not ended, never seen. Sessions are
-- never deleted but with their user, so it means a restore from a copy taken before the sign-in.
CREATE OR REPLACE FUNCTION quirsola_interno.sesion_ausente(p_id text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT coalesce(p_id, '') <> '' AND NOT EXISTS (SELECT 1 FROM quirsola_interno.sesiones s WHERE s.id = p_id)
$$;

-- What staff read then; the program answers it as is (auth.h kErrSesionAusente).
CREATE OR REPLACE FUNCTION quirsola_interno.texto_sesion_ausente() RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT 'La base de datos ya no tiene esta sesión: pudo ser restaurada de una copia anterior a su ingreso. '
         'Vuelva a ingresar con su usuario y contraseña y repita lo que estaba haciendo'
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
      'session_id', p_sesion, 'usuario_id', v_fila.id, 'iat', v_ahora, 'exp', v_ahora + v_vida)));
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
-- program ever wrote (600,000) would have the program work for as long as the value says.
CREATE OR REPLACE FUNCTION quirsola_interno.clave_admisible(p text) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT p IS NULL OR p NOT LIKE 'pbkdf2\_sha256%'
         OR coalesce(substring(p FROM '^pbkdf2_sha256(?:_bf)?\$([0-9]{1,7})\$')::integer BETWEEN 1 AND 600000, false)
$$;

-- The PBKDF2 salt and rounds the program derives the password's digest with, while any earlier
-- value is left in the table: a user's own for a name that holds one, and for every other name one
-- made from the name and the project's secret, the same each time, so the answer tells no name
-- apart. Nothing when no such value is left.
CREATE OR REPLACE FUNCTION quirsola_interno.sal_ingreso(p_usuario text) RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_sal     text;
  v_vueltas integer;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM bd_usuarios WHERE clave LIKE 'pbkdf2\_sha256%') THEN
    RETURN NULL;
  END IF;
  SELECT p.sal, p.vueltas INTO v_sal, v_vueltas
  FROM bd_usuarios u, quirsola_interno.partes_pbkdf2(u.clave) p
  WHERE u.usuario = p_usuario AND u.estado = 'ACTIVO' AND quirsola_interno.clave_admisible(u.clave) AND p.vueltas IS NOT NULL
  LIMIT 1;
  IF v_sal IS NULL THEN
    v_sal := encode(substr(extensions.hmac(convert_to('sal-ingreso:' || p_usuario, 'UTF8'),
                                           convert_to((SELECT s.secreto FROM quirsola_interno.secreto_jwt s), 'UTF8'), 'sha256'), 1, 16), 'base64');
    v_vueltas := 600000;
  END IF;
  RETURN jsonb_build_object('sal', v_sal, 'vueltas', v_vueltas);
END
$$;

-- The refusal of every sign-in that fails, whatever the reason; the lock's when a name is locked.
CREATE OR REPLACE FUNCTION quirsola_interno.error_credenciales() RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT 'usuario o contraseña incorrectos' $$;
CREATE OR REPLACE FUNCTION quirsola_interno.error_bloqueo() RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT 'Demasiados intentos fallidos con este usuario: espere unos minutos antes de volver a intentar'
$$;

-- The longest name and password a sign-in looks at: no user has more, and longer ones would only
-- cost the database work.
CREATE OR REPLACE FUNCTION quirsola_interno.largo_maximo_usuario() RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT 200 $$;
CREATE OR REPLACE FUNCTION quirsola_interno.largo_maximo_clave() RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT 1024 $$;

-- A failed check from one address: its count in the window, and the hold-off of the address (one
-- audit row for it, with the count) when the count reaches its limit. Old rows go.
CREATE OR REPLACE FUNCTION quirsola_interno.contar_fallo_origen(p_origen text) RETURNS void
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_ajustes quirsola_interno.ajustes_ingreso := quirsola_interno.ajustes();
  v_ventana interval := make_interval(secs => v_ajustes.ventana_origen_segundos);
  v_fallos  integer;
BEGIN
  INSERT INTO quirsola_interno.intentos_origen AS o (origen, fallos, desde) VALUES (p_origen, 1, now())
  ON CONFLICT (origen) DO UPDATE
    SET fallos = CASE WHEN o.desde < now() - v_ventana THEN 1 ELSE o.fallos + 1 END,
        desde = CASE WHEN o.desde < now() - v_ventana THEN now() ELSE o.desde END
  RETURNING fallos INTO v_fallos;
  IF v_fallos = v_ajustes.fallos_por_origen THEN
    UPDATE quirsola_interno.intentos_origen SET bloqueado_hasta = now() + v_ventana WHERE origen = p_origen;
    PERFORM quirsola_interno.auditar_ingreso('', 'BLOQUEO POR INTENTOS',
      v_fallos || ' intentos fallidos desde ' || coalesce(nullif(p_origen, ''), 'un origen desconocido') || ' con distintos usuarios: detenido '
      || v_ajustes.ventana_origen_segundos || ' s');
  END IF;
  DELETE FROM quirsola_interno.intentos_origen
  WHERE origen IN (SELECT origen FROM quirsola_interno.intentos_origen WHERE desde < now() - interval '1 day' LIMIT 50);
  DELETE FROM quirsola_interno.intentos_ingreso
  WHERE (usuario, origen) IN (SELECT usuario, origen FROM quirsola_interno.intentos_ingreso
                              WHERE ultimo_fallo < now() - interval '1 day'
                                AND coalesce(bloqueado_hasta, '-infinity') < now() LIMIT 50);
END
$$;

-- Sign-in: the name upper-cased and trimmed, the password trimmed; only an ACTIVO user. An unknown
-- name, a wrong password and an account that is not active get one answer, after the same hash
-- work; a name locked for the caller's address gets the lock's answer, also with the right
-- password, and so does an address held off for failing across names. Those refusals come before
-- any hash and any write. The refusals are answers, not errors, so the counts they write are kept.
-- The one function the public key may call besides the renewal.
--
-- While an earlier program's PBKDF2 value is left in the table, a sign-in without the password's
-- PBKDF2 digest (p_derivada, Base64) is answered at once with the salt and rounds to make it with
-- ("derivar"), whatever the name, and the program asks again with it; the digest is what the
-- database checks for such a value, and the password is what it then stores, as bcrypt.
DROP FUNCTION IF EXISTS quirsola_iniciar_sesion(text, text);
CREATE OR REPLACE FUNCTION quirsola_iniciar_sesion(p_usuario text, p_clave text, p_derivada text DEFAULT NULL) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_derivar  jsonb;
  v_usuario  text := upper(btrim(left(coalesce(p_usuario, ''), 4 * quirsola_interno.largo_maximo_usuario()), E' \t\r\n'));
  v_clave    text := btrim(left(coalesce(p_clave, ''), 4 * quirsola_interno.largo_maximo_clave()), E' \t\r\n');
  v_origen   text := quirsola_interno.origen_cliente();
  v_ajustes  quirsola_interno.ajustes_ingreso := quirsola_interno.ajustes();
  v_intento  quirsola_interno.intentos_ingreso%ROWTYPE;
  v_fila     bd_usuarios%ROWTYPE;
  v_coincide boolean := false;
  v_espera   integer;
BEGIN
  IF v_usuario = '' OR v_clave = '' THEN
    RETURN jsonb_build_object('ok', false, 'error', 'complete usuario y contraseña');
  END IF;
  IF length(v_usuario) > quirsola_interno.largo_maximo_usuario() OR length(v_clave) > quirsola_interno.largo_maximo_clave() THEN
    RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_credenciales());
  END IF;
  IF p_derivada IS NULL THEN
    v_derivar := quirsola_interno.sal_ingreso(v_usuario);
    IF v_derivar IS NOT NULL THEN
      RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_credenciales(), 'derivar', v_derivar);
    END IF;
  END IF;
  -- Held off: read alone, nothing written, no hash.
  IF EXISTS (SELECT 1 FROM quirsola_interno.intentos_origen WHERE origen = v_origen AND bloqueado_hasta > now())
     OR EXISTS (SELECT 1 FROM quirsola_interno.intentos_ingreso WHERE usuario = v_usuario AND origen = v_origen AND bloqueado_hasta > now()) THEN
    RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_bloqueo(), 'bloqueado', true);
  END IF;

  -- The name's row for this address is held for the whole attempt: its attempts go one at a time,
  -- so the count and the lock cannot be overtaken by guesses sent side by side, and a guess sent
  -- beside another waits for nothing: it is refused as the lock is.
  INSERT INTO quirsola_interno.intentos_ingreso (usuario, origen) VALUES (v_usuario, v_origen) ON CONFLICT DO NOTHING;
  SELECT * INTO v_intento FROM quirsola_interno.intentos_ingreso WHERE usuario = v_usuario AND origen = v_origen
  FOR UPDATE SKIP LOCKED;
  IF NOT FOUND OR v_intento.bloqueado_hasta > now() THEN
    RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_bloqueo(), 'bloqueado', true);
  END IF;

  SELECT * INTO v_fila FROM bd_usuarios WHERE usuario = v_usuario AND estado = 'ACTIVO' AND quirsola_interno.clave_admisible(clave) LIMIT 1;
  IF FOUND AND v_fila.clave LIKE 'pbkdf2\_sha256%' THEN
    v_coincide := quirsola_interno.derivada_coincide(p_derivada, v_fila.clave);
  ELSIF FOUND THEN
    v_coincide := quirsola_interno.clave_coincide(v_clave, v_fila.clave);
    IF NOT quirsola_interno.clave_es_bcrypt(v_fila.clave) THEN
      -- An unhashed value is compared at once: the hash work of the others, so its time tells
      -- nothing.
      PERFORM extensions.crypt(v_clave, '$2a$10$abcdefghijklmnopqrstuu');
    END IF;
  ELSE
    -- As long as a wrong password for a user of the program's own bcrypt cost, so the time does
    -- not tell which names exist.
    PERFORM extensions.crypt(v_clave, '$2a$10$abcdefghijklmnopqrstuu');
  END IF;

  IF NOT v_coincide THEN
    v_intento.fallos := v_intento.fallos + 1;
    PERFORM quirsola_interno.contar_fallo_origen(v_origen);
    IF v_intento.fallos >= v_ajustes.fallos_permitidos THEN
      v_espera := least(v_ajustes.bloqueo_maximo_segundos::bigint,
                        v_ajustes.bloqueo_segundos::bigint * (2::bigint ^ least(v_intento.bloqueos, 20)))::integer;
      UPDATE quirsola_interno.intentos_ingreso
      SET fallos = 0, bloqueos = bloqueos + 1, bloqueado_hasta = now() + make_interval(secs => v_espera), ultimo_fallo = now()
      WHERE usuario = v_usuario AND origen = v_origen;
      -- One row per lock, with the failures that made it.
      PERFORM quirsola_interno.auditar_ingreso(v_usuario, 'BLOQUEO POR INTENTOS',
        v_intento.fallos || ' intentos fallidos desde ' || coalesce(nullif(v_origen, ''), 'un origen desconocido') || ': bloqueado ' || v_espera || ' s');
      RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_bloqueo(), 'bloqueado', true);
    END IF;
    UPDATE quirsola_interno.intentos_ingreso SET fallos = v_intento.fallos, ultimo_fallo = now()
    WHERE usuario = v_usuario AND origen = v_origen;
    RETURN jsonb_build_object('ok', false, 'error', quirsola_interno.error_credenciales());
  END IF;

  -- A right password clears the count; the locks so far still make the next lock longer for a
  -- day, so guesses spread between the user's own sign-ins keep growing the wait.
  UPDATE quirsola_interno.intentos_ingreso
  SET fallos = 0, bloqueos = CASE WHEN ultimo_fallo < now() - interval '1 day' THEN 0 ELSE bloqueos END
  WHERE usuario = v_usuario AND origen = v_origen;
  -- A count with nothing left to remember goes at once.
  DELETE FROM quirsola_interno.intentos_ingreso WHERE usuario = v_usuario AND origen = v_origen AND bloqueos = 0;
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
    IF quirsola_interno.sesion_ausente(p_sesion) THEN
      RAISE EXCEPTION '%', quirsola_interno.texto_sesion_ausente() USING ERRCODE = 'PT401';
    END IF;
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

-- The names locked now by their failures (from any address), for the administrator's users page.
CREATE OR REPLACE FUNCTION quirsola_ingresos_bloqueados() RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  PERFORM quirsola_interno.exigir_administrador();
  RETURN jsonb_build_object('ok', true, 'bloqueos', coalesce((
    SELECT jsonb_agg(jsonb_build_object(
             'usuario', i.usuario, 'bloqueos', i.bloqueos,
             'hasta', to_char(timezone('America/Lima', i.hasta), 'DD/MM/YYYY HH24:MI:SS'),
             'existe', EXISTS (SELECT 1 FROM bd_usuarios u WHERE u.usuario = i.usuario))
           ORDER BY i.hasta DESC, i.usuario)
    FROM (SELECT usuario, max(bloqueos) AS bloqueos, max(bloqueado_hasta) AS hasta
          FROM quirsola_interno.intentos_ingreso WHERE bloqueado_hasta > now() GROUP BY usuario) i), '[]'::jsonb));
END
$$;

-- Lifts the locks of one name from every address and forgets its failures: whether it had any.
CREATE OR REPLACE FUNCTION quirsola_interno.levantar_bloqueo(p_usuario text) RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  DELETE FROM quirsola_interno.intentos_ingreso WHERE usuario = upper(btrim(coalesce(p_usuario, '')));
  RETURN FOUND;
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
  IF NOT quirsola_interno.levantar_bloqueo(v_usuario) THEN
    RAISE EXCEPTION 'El usuario % no tiene intentos fallidos registrados', v_usuario;
  END IF;
  INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
  VALUES (quirsola_interno.usuario_token(), 'SEGURIDAD', 'DESBLOQUEO DE INGRESO', v_usuario, 'Bloqueo por intentos fallidos levantado');
  RETURN jsonb_build_object('ok', true, 'usuario', v_usuario);
END
$$;

-- The earlier program's PBKDF2 values still kept plain are wrapped (008_derechos.sql), once: the
-- same passwords, so no session ends.
DO $$
BEGIN
  PERFORM set_config('quirsola.clave_rehecha', 'on', true);
  UPDATE bd_usuarios SET clave = quirsola_interno.envolver_pbkdf2(clave) WHERE clave LIKE 'pbkdf2\_sha256$%';
  PERFORM set_config('quirsola.clave_rehecha', '', true);
END
$$;
