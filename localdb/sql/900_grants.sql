-- Rights of the REST roles, applied last so that they also cover every table and quirsola_*
-- function defined by the files before this one. Re-running converges: every right of the REST
-- roles in public is first taken away and then granted again from the lists below, so a table
-- left out of them is not reachable through the REST layer.
--
--   anon           the project's public key: reads the company profile, calls the sign-in
--                  function, nothing else.
--   authenticated  a signed-in user's token: reads the business tables, each row policy
--                  checking that the token's user is ACTIVO now (payroll and periods, which only
--                  the backup reads, an ADMINISTRADOR alone), and writes them only through the
--                  quirsola_* functions, each checking its caller and the state of what it
--                  changes; bd_usuarios written only by an ADMINISTRADOR and never read in its
--                  clave column; bd_auditoria read only by an ADMINISTRADOR, never in its
--                  submission keys (modulo 'ENVÍO', the functions' own), and never written
--                  straight.
--   service_role   the scripts' and tests' loading key (BYPASSRLS); never in the program.
--   quirsola_rest  the local gateway's login role: no rights of its own, it only switches to
--                  the three above.
-- No CREATE on any schema, no TRUNCATE, REFERENCES or TRIGGER for any of them.

REVOKE CREATE ON SCHEMA public FROM PUBLIC;
REVOKE ALL ON SCHEMA public FROM quirsola_rest, anon, authenticated, service_role;
GRANT USAGE ON SCHEMA public TO quirsola_rest, anon, authenticated, service_role;

DO $$
DECLARE
  planilla text[] := ARRAY['periodos_estado', 'rrhh_colaboradores', 'rrhh_planilla_mensual', 'rrhh_distribucion_cc'];
  negocio text[] := ARRAY[
    'bd_maestros', 'bd_proyectos', 'bd_direcciones_ruc',
    'bd_control', 'bd_pagos',
    'bd_guias', 'bd_devoluciones',
    'bd_almacen_movimientos', 'bd_kardex_movimientos'];
  todas text[] := planilla || negocio || ARRAY['bd_usuarios', 'bd_auditoria', 'bd_perfil_empresa'];
  t   text;
  seq text;
  r   record;
BEGIN
  FOR r IN SELECT c.relname, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
           WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S') LOOP
    IF r.relkind = 'S' THEN
      EXECUTE format('REVOKE ALL ON SEQUENCE public.%I FROM quirsola_rest, anon, authenticated, service_role', r.relname);
    ELSE
      EXECUTE format('REVOKE ALL ON TABLE public.%I FROM quirsola_rest, anon, authenticated, service_role', r.relname);
    END IF;
  END LOOP;

  FOREACH t IN ARRAY todas LOOP
    EXECUTE format('ALTER TABLE public.%I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE public.%I TO service_role', t);
    -- The sequences of the ids: the loading key's; the users' own inserts are bd_usuarios' alone.
    FOR seq IN SELECT pg_get_serial_sequence(format('public.%I', t), a.attname)
               FROM pg_attribute a
               WHERE a.attrelid = format('public.%I', t)::regclass AND a.attnum > 0
                 AND NOT a.attisdropped AND a.attidentity <> '' LOOP
      EXECUTE format('GRANT USAGE ON SEQUENCE %s TO service_role', seq);
      IF t = 'bd_usuarios' THEN
        EXECUTE format('GRANT USAGE ON SEQUENCE %s TO authenticated', seq);
      END IF;
    END LOOP;
    FOR r IN SELECT polname FROM pg_policy WHERE polrelid = format('public.%I', t)::regclass LOOP
      EXECUTE format('DROP POLICY %I ON public.%I', r.polname, t);
    END LOOP;
  END LOOP;

  -- Business tables: read by any active user, the check read once per statement; written by the
  -- functions alone.
  FOREACH t IN ARRAY negocio LOOP
    EXECUTE format('GRANT SELECT ON TABLE public.%I TO authenticated', t);
    EXECUTE format('CREATE POLICY usuario_activo ON public.%I FOR SELECT TO authenticated '
                   'USING ((SELECT quirsola_interno.usuario_activo()))', t);
  END LOOP;
  -- Payroll and periods: the administrator's backup reads them; nobody else, and nothing writes
  -- them through the REST layer.
  FOREACH t IN ARRAY planilla LOOP
    EXECUTE format('GRANT SELECT ON TABLE public.%I TO authenticated', t);
    EXECUTE format('CREATE POLICY administrador ON public.%I FOR SELECT TO authenticated '
                   'USING ((SELECT quirsola_interno.administrador()))', t);
  END LOOP;
END
$$;

-- The company profile: shown on the sign-in page, read at start-up before anyone signs in.
GRANT SELECT ON TABLE bd_perfil_empresa TO anon, authenticated;
CREATE POLICY lectura ON bd_perfil_empresa FOR SELECT TO anon, authenticated USING (true);

-- Users: every column but clave readable (an active user his own row, an administrator all);
-- written only through the administrator's functions (120_usuarios.sql), which keep the audit
-- row and end the sessions a change of rights ends. The sessions, the sign-in figures and the
-- failed attempts live in quirsola_interno, out of every REST role's reach.
GRANT SELECT (id, usuario, nombre_completo, rol, estado, created_at) ON TABLE bd_usuarios TO authenticated;
CREATE POLICY lectura ON bd_usuarios FOR SELECT TO authenticated
  USING ((SELECT quirsola_interno.usuario_activo())
         AND (usuario = (SELECT quirsola_interno.usuario_token()) OR (SELECT quirsola_interno.es_administrador())));

-- Audit trail: rows are added by the functions alone (quirsola_registrar_auditoria for what the
-- program did outside the database), their user the token's; only an administrator reads them,
-- and not the submission keys; nobody changes or removes one. A row refused reads as absent,
-- whatever plan the statistics give the read.
GRANT SELECT ON TABLE bd_auditoria TO authenticated;
CREATE POLICY lectura ON bd_auditoria FOR SELECT TO authenticated
  USING ((SELECT quirsola_interno.administrador()) AND modulo IS DISTINCT FROM 'ENVÍO');

-- Functions. PostgreSQL lets PUBLIC execute every new function (and a hosted project grants its
-- REST roles every new one); the entry points are granted by name instead: the sign-in to the
-- public key, every other one to signed-in users, each starting with its own check.
DO $$
DECLARE
  f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
           WHERE n.nspname = 'public' AND p.proname LIKE 'quirsola\_%' AND p.prokind = 'f' LOOP
    EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC, quirsola_rest, anon, authenticated, service_role', f);
    -- Signing in, renewing with the session's secret and signing out need no user token.
    IF f IN ('quirsola_iniciar_sesion(text,text,text)'::regprocedure, 'quirsola_renovar_sesion(text,text)'::regprocedure,
             'quirsola_cerrar_sesion(text,text)'::regprocedure) THEN
      EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO anon, authenticated, service_role', f);
    ELSE
      EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO authenticated, service_role', f);
    END IF;
  END LOOP;
END
$$;

-- The helpers of the entry points and the row policies run with the rights of the signed-in
-- user who calls them (the gateway offers the functions of public only, so they are not
-- reachable on their own). The signing of tokens and the secret are the owner's alone.
REVOKE ALL ON SCHEMA quirsola_interno FROM PUBLIC, quirsola_rest, anon;
GRANT USAGE ON SCHEMA quirsola_interno TO authenticated, service_role;
DO $$
DECLARE
  f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
           WHERE n.nspname = 'quirsola_interno' AND p.prokind = 'f' LOOP
    EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC, quirsola_rest, anon, authenticated, service_role', f);
    IF (SELECT proname FROM pg_proc WHERE oid = f) NOT IN ('firmar_jwt', 'sesion_de', 'respuesta_sesion', 'terminar_sesiones', 'auditar_ingreso') THEN
      EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO authenticated, service_role', f);
    END IF;
  END LOOP;
END
$$;
REVOKE ALL ON ALL TABLES IN SCHEMA quirsola_interno FROM PUBLIC, quirsola_rest, anon, authenticated, service_role;

-- The entry points write what their callers may not touch, so they run with the owner's rights and
-- a fixed search_path; each starts with the check of its caller (its body's first statement is
-- exigir_usuario_activo or exigir_administrador), which is how they are told apart here from the
-- helpers, the pure functions and the reads, which keep their caller's rights. The helper that
-- reads the submission keys does so with the owner's rights too: the trail stays closed to the
-- users themselves.
DO $$
DECLARE
  f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
           WHERE (n.nspname = 'quirsola_interno' AND p.proname IN ('envio_previo', 'envio_guardado'))
              OR (n.nspname = 'public' AND p.proname LIKE 'quirsola\_%' AND p.prokind = 'f'
                  AND p.prosrc ~ '^\s*(DECLARE\M.*?)?\mBEGIN\s+PERFORM\s+quirsola_interno\.exigir_(usuario_activo|administrador)\(\)\s*;') LOOP
    EXECUTE format('ALTER FUNCTION %s SECURITY DEFINER SET search_path = public, pg_temp', f);
  END LOOP;
END
$$;

-- The gateway (like PostgREST) re-reads the schema when told so.
NOTIFY pgrst, 'reload schema';
