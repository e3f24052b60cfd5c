-- Who is acting: the REST roles, the project's JWT secret, the signed token of a signed-in user,
-- the checks that read its claims, and the stored password values.
--
-- The REST layer (PostgREST on the hosted project, quirsola-rest locally) verifies each request's
-- JWT and runs the request as the role of its `role` claim, with the claims readable as
-- current_setting('request.jwt.claims', true) for that transaction. The project's public key is
-- the token of role anon: it may only sign in and read the company profile. Signing in
-- (quirsola_iniciar_sesion) answers a token of role authenticated that names the user; every
-- right beyond that is decided here from the user's row as it stands now, never from an argument
-- and never from the token alone, so a blocked user is refused from the moment the block commits.
--
-- The JWT secret of the project is kept in quirsola_interno.secreto_jwt, which no REST role can
-- read; only the signing function reads it. An administrator of a hosted project stores it once
-- (see README: the project's JWT secret into that table).

CREATE SCHEMA IF NOT EXISTS quirsola_interno;
CREATE SCHEMA IF NOT EXISTS extensions;
-- A hosted project already has pgcrypto in schema extensions; locally it is created there too, so
-- the functions below name it the same way on both.
CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA extensions;

-- The roles the REST layer switches to, as the hosted service names them; the gateway's login
-- role does nothing but switch to them.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'anon') THEN
    CREATE ROLE anon NOLOGIN NOINHERIT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'authenticated') THEN
    CREATE ROLE authenticated NOLOGIN NOINHERIT;
  END IF;
  -- Scripts and tests that load data through the REST layer; never given to the program.
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'service_role') THEN
    CREATE ROLE service_role NOLOGIN NOINHERIT BYPASSRLS;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quirsola_rest') THEN
    CREATE ROLE quirsola_rest NOLOGIN;
  END IF;
  BEGIN
    -- NOINHERIT: the login role holds no right of the roles it may switch to until it switches.
    ALTER ROLE quirsola_rest NOINHERIT;
    GRANT anon, authenticated, service_role TO quirsola_rest;
  EXCEPTION WHEN insufficient_privilege THEN
    -- A hosted project's own REST role already holds them; the local login role is not used there.
    NULL;
  END;
END
$$;

-- The project's JWT secret: one row, readable by the owner alone.
CREATE TABLE IF NOT EXISTS quirsola_interno.secreto_jwt (
  id      boolean PRIMARY KEY DEFAULT true CHECK (id),
  secreto text NOT NULL CHECK (length(secreto) >= 32)
);
REVOKE ALL ON quirsola_interno.secreto_jwt FROM PUBLIC;

CREATE OR REPLACE FUNCTION quirsola_interno.base64url(p bytea) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT translate(rtrim(replace(encode(p, 'base64'), E'\n', ''), '='), '+/', '-_')
$$;

-- An HS256 JWT of the claims, signed with the project's secret.
CREATE OR REPLACE FUNCTION quirsola_interno.firmar_jwt(p_claims jsonb) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_secreto text;
  v_cuerpo  text;
BEGIN
  SELECT s.secreto INTO v_secreto FROM quirsola_interno.secreto_jwt s;
  IF v_secreto IS NULL THEN
    RAISE EXCEPTION 'No se pudo iniciar la sesión: falta configurar el secreto JWT del proyecto' USING ERRCODE = 'PT503';
  END IF;
  v_cuerpo := quirsola_interno.base64url(convert_to('{"alg":"HS256","typ":"JWT"}', 'UTF8')) || '.' ||
              quirsola_interno.base64url(convert_to(p_claims::text, 'UTF8'));
  RETURN v_cuerpo || '.' ||
         quirsola_interno.base64url(extensions.hmac(convert_to(v_cuerpo, 'UTF8'), convert_to(v_secreto, 'UTF8'), 'sha256'));
END
$$;

-- The claims of the request's token; nothing outside a REST request.
CREATE OR REPLACE FUNCTION quirsola_interno.claims() RETURNS jsonb
LANGUAGE sql STABLE AS $$
  SELECT nullif(current_setting('request.jwt.claims', true), '')::jsonb
$$;

-- The user the request's token names (nothing for the public key).
CREATE OR REPLACE FUNCTION quirsola_interno.usuario_token() RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT quirsola_interno.claims() ->> 'usuario'
$$;

-- Whether the request may act as an active user whose session (008_sesiones.sql) is live: true,
-- or the refusal that ends the user's session. Read once per statement by the row policies (as an initplan), so a list's reads cost
-- one look-up each, not one per row. Outside a REST request the database's own grants have
-- already decided; the service role of the scripts passes.
CREATE OR REPLACE FUNCTION quirsola_interno.usuario_activo() RETURNS boolean
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_claims jsonb := quirsola_interno.claims();
BEGIN
  IF v_claims IS NULL OR v_claims ->> 'role' = 'service_role' THEN
    RETURN true;
  END IF;
  IF v_claims ->> 'role' = 'authenticated' AND quirsola_interno.sesion_viva(v_claims) AND EXISTS (
       SELECT 1 FROM bd_usuarios u
       WHERE u.usuario = v_claims ->> 'usuario' AND btrim(u.usuario) <> '' AND upper(btrim(u.estado)) = 'ACTIVO') THEN
    RETURN true;
  END IF;
  -- A session the database holds no row of, for the very user it was opened for (his row's id,
  -- which the token names): the database went back to a copy taken before the sign-in. Staff
  -- must read that, not a sign-out; a user deleted and his name given anew is not it.
  IF v_claims ->> 'role' = 'authenticated' AND quirsola_interno.sesion_ausente(v_claims ->> 'session_id') AND EXISTS (
       SELECT 1 FROM bd_usuarios u
       WHERE u.usuario = v_claims ->> 'usuario' AND u.id::text = v_claims ->> 'usuario_id') THEN
    RAISE EXCEPTION '%', quirsola_interno.texto_sesion_ausente() USING ERRCODE = 'PT401';
  END IF;
  RAISE EXCEPTION 'Su sesión terminó: vuelva a ingresar' USING ERRCODE = 'PT401';
END
$$;

-- Whether the request's user is an active ADMINISTRADOR (an inactive one is refused as above).
CREATE OR REPLACE FUNCTION quirsola_interno.es_administrador() RETURNS boolean
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_claims jsonb := quirsola_interno.claims();
BEGIN
  PERFORM quirsola_interno.usuario_activo();
  IF v_claims IS NULL OR v_claims ->> 'role' = 'service_role' THEN
    RETURN true;
  END IF;
  RETURN EXISTS (SELECT 1 FROM bd_usuarios u
                 WHERE u.usuario = v_claims ->> 'usuario' AND upper(btrim(u.rol)) = 'ADMINISTRADOR');
END
$$;

-- Whether the request's user is an administrator, as a row policy asks it: false for anyone else,
-- never an error, so a row refused reads as a row not there whatever plan reads the table.
CREATE OR REPLACE FUNCTION quirsola_interno.administrador() RETURNS boolean
LANGUAGE sql STABLE AS $$
  SELECT quirsola_interno.es_administrador()
$$;

-- The first line of every entry point: the request's user must be active now.
CREATE OR REPLACE FUNCTION quirsola_interno.exigir_usuario_activo() RETURNS void
LANGUAGE plpgsql STABLE AS $$
BEGIN
  PERFORM quirsola_interno.usuario_activo();
END
$$;

-- The first line of an administrator's entry point: anyone else is refused (403 for a signed-in
-- user).
CREATE OR REPLACE FUNCTION quirsola_interno.exigir_administrador() RETURNS void
LANGUAGE plpgsql STABLE AS $$
BEGIN
  IF NOT quirsola_interno.es_administrador() THEN
    RAISE EXCEPTION 'Solo un ADMINISTRADOR puede realizar esta operación' USING ERRCODE = '42501';
  END IF;
END
$$;

-- Stored password values ---------------------------------------------------------------------
-- New values are bcrypt ("$2a$…", pgcrypto). Values written by earlier versions of the program
-- ("pbkdf2_sha256$<iterations>$<salt>$<digest>", Base64) and unhashed legacy values are checked
-- here too and replaced by bcrypt at the user's next sign-in.
--
-- 600,000 rounds of HMAC-SHA256 take the database seconds (several on a busy one, past the public
-- role's 3 s statement timeout on the hosted service), and nothing it offers runs them in C. So the
-- PBKDF2 digest is made where it costs a fraction of a second, by the program at sign-in from the
-- salt and rounds the database tells it (quirsola_interno.sal_ingreso), and the database checks
-- that digest against a bcrypt of it: "pbkdf2_sha256_bf$<iterations>$<salt>$<bcrypt of the digest
-- in Base64>". A stored earlier value is wrapped so once, when this file is loaded; one written
-- through the REST layer is wrapped as it is stored. The digest itself is never kept, so a copy of
-- the table signs nobody in, and a check costs one bcrypt as every other does.

CREATE OR REPLACE FUNCTION quirsola_interno.clave_hash(p_clave text) RETURNS text
LANGUAGE sql VOLATILE AS $$
  SELECT extensions.crypt(p_clave, extensions.gen_salt('bf', 10))
$$;

CREATE OR REPLACE FUNCTION quirsola_interno.clave_es_bcrypt(p text) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT coalesce(p ~ '^\$2[aby]\$[0-9]{2}\$', false)
$$;

-- PBKDF2-HMAC-SHA256 of one 32-byte block, as bits (compared, never shown).
CREATE OR REPLACE FUNCTION quirsola_interno.pbkdf2_sha256(p_clave text, p_sal bytea, p_vueltas integer) RETURNS bit(256)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v_clave bytea := convert_to(p_clave, 'UTF8');
  v_u     bytea;
  v_suma  bit(256);
BEGIN
  v_u := extensions.hmac(p_sal || '\x00000001'::bytea, v_clave, 'sha256');
  v_suma := ('x' || encode(v_u, 'hex'))::bit(256);
  FOR i IN 2..p_vueltas LOOP
    v_u := extensions.hmac(v_u, v_clave, 'sha256');
    v_suma := v_suma # ('x' || encode(v_u, 'hex'))::bit(256);
  END LOOP;
  RETURN v_suma;
END
$$;

-- The parts of a PBKDF2 value, plain or wrapped: rounds, salt (Base64) and the digest or its bcrypt;
-- nothing when the value is of another form or malformed.
CREATE OR REPLACE FUNCTION quirsola_interno.partes_pbkdf2(p text, OUT envuelta boolean, OUT vueltas integer, OUT sal text, OUT resto text)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v_m text[] := regexp_match(p, '^pbkdf2_sha256(_bf)?\$([0-9]{1,7})\$([A-Za-z0-9+/=]+)\$(.+)$');
BEGIN
  IF v_m IS NULL THEN
    RETURN;
  END IF;
  envuelta := v_m[1] IS NOT NULL;
  vueltas := v_m[2]::integer;
  sal := v_m[3];
  resto := v_m[4];
END
$$;

-- An earlier program's PBKDF2 value as this one keeps it: its digest under bcrypt (see above).
-- Any other value, a malformed one included, is given back as it is.
CREATE OR REPLACE FUNCTION quirsola_interno.envolver_pbkdf2(p text) RETURNS text
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_envuelta boolean;
  v_vueltas  integer;
  v_sal      text;
  v_resto    text;
  v_digest   bytea;
BEGIN
  SELECT * INTO v_envuelta, v_vueltas, v_sal, v_resto FROM quirsola_interno.partes_pbkdf2(p);
  IF v_envuelta IS DISTINCT FROM false THEN
    RETURN p;
  END IF;
  BEGIN
    v_digest := decode(v_resto, 'base64');
  EXCEPTION WHEN others THEN
    RETURN p;
  END;
  IF length(v_digest) <> 32 THEN
    RETURN p;
  END IF;
  RETURN 'pbkdf2_sha256_bf$' || v_vueltas || '$' || v_sal || '$' || extensions.crypt(encode(v_digest, 'base64'), extensions.gen_salt('bf', 10));
END
$$;

-- Whether a PBKDF2 digest the program made (Base64) matches a stored PBKDF2 value: one bcrypt for
-- a wrapped value; a plain one (the owner's own writes) is compared digest to digest.
CREATE OR REPLACE FUNCTION quirsola_interno.derivada_coincide(p_derivada text, p_guardada text) RETURNS boolean
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_envuelta boolean;
  v_vueltas  integer;
  v_sal      text;
  v_resto    text;
  v_digest   bytea;
BEGIN
  SELECT * INTO v_envuelta, v_vueltas, v_sal, v_resto FROM quirsola_interno.partes_pbkdf2(p_guardada);
  BEGIN
    v_digest := decode(coalesce(p_derivada, ''), 'base64');
  EXCEPTION WHEN others THEN
    v_digest := NULL;
  END;
  IF v_envuelta THEN
    RETURN extensions.crypt(coalesce(encode(v_digest, 'base64'), ''), v_resto) = v_resto AND length(v_digest) = 32;
  END IF;
  IF v_envuelta IS NULL OR v_digest IS NULL THEN
    RETURN false;
  END IF;
  BEGIN
    RETURN extensions.digest(v_digest, 'sha256') = extensions.digest(decode(v_resto, 'base64'), 'sha256');
  EXCEPTION WHEN others THEN
    RETURN false;
  END;
END
$$;

-- Whether a password matches a stored value of any of the three forms.
CREATE OR REPLACE FUNCTION quirsola_interno.clave_coincide(p_clave text, p_guardada text) RETURNS boolean
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_partes  text[];
  v_vueltas integer;
  v_sal     bytea;
  v_digest  bytea;
BEGIN
  IF p_clave IS NULL OR p_guardada IS NULL THEN
    RETURN false;
  END IF;
  IF quirsola_interno.clave_es_bcrypt(p_guardada) THEN
    RETURN extensions.crypt(p_clave, p_guardada) = p_guardada;
  END IF;
  IF p_guardada LIKE 'pbkdf2\_sha256$%' THEN
    v_partes := string_to_array(p_guardada, '$');
    IF array_length(v_partes, 1) <> 4 OR v_partes[2] !~ '^[0-9]{1,8}$' THEN
      RETURN false;
    END IF;
    v_vueltas := v_partes[2]::integer;
    -- No more rounds than the earlier program wrote (quirsola_interno.clave_admisible).
    IF v_vueltas < 1 OR v_vueltas > 600000 THEN
      RETURN false;
    END IF;
    BEGIN
      v_sal := decode(v_partes[3], 'base64');
      v_digest := decode(v_partes[4], 'base64');
    EXCEPTION WHEN others THEN
      RETURN false;
    END;
    IF length(v_sal) < 16 OR length(v_digest) <> 32 THEN
      RETURN false;
    END IF;
    RETURN quirsola_interno.pbkdf2_sha256(p_clave, v_sal, v_vueltas) = ('x' || encode(v_digest, 'hex'))::bit(256);
  END IF;
  -- An unhashed legacy value: the password itself.
  RETURN p_clave = p_guardada;
END
$$;

-- A value written through the REST layer is stored as bcrypt, whatever the program sent (the
-- password as typed, as the program now sends it). Values written by an earlier version of the
-- program (already PBKDF2) are kept wrapped and are replaced at the next sign-in. Writes made
-- outside the REST layer (the owner's own fixtures) store what they write.
CREATE OR REPLACE FUNCTION quirsola_interno.usuarios_guardar_clave() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  IF quirsola_interno.claims() IS NULL OR NEW.clave IS NULL THEN
    RETURN NEW;
  END IF;
  IF TG_OP = 'UPDATE' AND NEW.clave IS NOT DISTINCT FROM OLD.clave THEN
    RETURN NEW;
  END IF;
  IF NEW.clave LIKE 'pbkdf2\_sha256%' AND NOT quirsola_interno.clave_admisible(NEW.clave) THEN
    RAISE EXCEPTION 'Clave guardada no admitida: más vueltas PBKDF2 de las que el sistema usa' USING ERRCODE = '22023';
  END IF;
  IF NEW.clave LIKE 'pbkdf2\_sha256%' THEN
    NEW.clave := quirsola_interno.envolver_pbkdf2(NEW.clave);
    RETURN NEW;
  END IF;
  IF quirsola_interno.clave_es_bcrypt(NEW.clave) THEN
    RETURN NEW;
  END IF;
  NEW.clave := quirsola_interno.clave_hash(NEW.clave);
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS bd_usuarios_clave ON bd_usuarios;
CREATE TRIGGER bd_usuarios_clave BEFORE INSERT OR UPDATE OF clave ON bd_usuarios
  FOR EACH ROW EXECUTE FUNCTION quirsola_interno.usuarios_guardar_clave();

-- An audit row's user is the token's user: a row written straight into the table that names
-- another user is refused; a row a function writes is completed with the name and full name of
-- the user who acts, whatever its arguments say.
CREATE OR REPLACE FUNCTION quirsola_interno.auditoria_usuario_del_token() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_claims jsonb := quirsola_interno.claims();
BEGIN
  IF v_claims IS NULL OR v_claims ->> 'role' = 'service_role' THEN
    RETURN NEW;
  END IF;
  IF coalesce(current_setting('request.path', true), '') NOT LIKE '/rpc/%'
     AND coalesce(btrim(NEW.usuario), '') <> '' AND upper(btrim(NEW.usuario)) <> upper(coalesce(v_claims ->> 'usuario', '')) THEN
    RAISE EXCEPTION 'Un registro de auditoría solo puede ser del usuario de la sesión' USING ERRCODE = '42501';
  END IF;
  NEW.usuario := v_claims ->> 'usuario';
  NEW.nombre_completo := (SELECT u.nombre_completo FROM bd_usuarios u WHERE u.usuario = NEW.usuario LIMIT 1);
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS bd_auditoria_usuario ON bd_auditoria;
CREATE TRIGGER bd_auditoria_usuario BEFORE INSERT ON bd_auditoria
  FOR EACH ROW EXECUTE FUNCTION quirsola_interno.auditoria_usuario_del_token();

-- Sign-in, renewal and sign-out are in 008_sesiones.sql, with the sessions they open.
