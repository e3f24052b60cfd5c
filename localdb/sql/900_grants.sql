-- Rights of the gateway role quirsola_rest, applied last so that they also cover every
-- quirsola_* function defined by the files before this one. Re-running converges: the role's
-- table and sequence rights in public are first taken away and then granted again from the list
-- below, so a table left out of the list is not reachable through the REST gateway.
--
-- The role gets exactly: USAGE on schema public; SELECT, INSERT, UPDATE, DELETE on the exposed
-- tables; USAGE on their identity sequences; EXECUTE on the quirsola_* functions; USAGE on schema
-- quirsola_interno and EXECUTE on its helpers, which the entry points call with their caller's
-- rights (the gateway offers the functions of public only, so the helpers are not reachable on
-- their own). No CREATE on any schema, no other schema, no TRUNCATE, REFERENCES or TRIGGER.
-- (On a hosted Supabase project the REST role is the project's own anon role, which Supabase
-- grants itself; these grants then only serve the local gateway role.)

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quirsola_rest') THEN
    CREATE ROLE quirsola_rest NOLOGIN;
  END IF;
END
$$;

-- Before PostgreSQL 15 every role could create objects in public; nobody but the owner may.
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
REVOKE ALL ON SCHEMA public FROM quirsola_rest;
GRANT USAGE ON SCHEMA public TO quirsola_rest;

DO $$
DECLARE
  exposed text[] := ARRAY[
    'bd_usuarios', 'bd_auditoria', 'bd_perfil_empresa',
    'periodos_estado', 'rrhh_colaboradores', 'rrhh_planilla_mensual', 'rrhh_distribucion_cc',
    'bd_maestros', 'bd_proyectos', 'bd_direcciones_ruc',
    'bd_control', 'bd_pagos',
    'bd_guias', 'bd_devoluciones',
    'bd_almacen_movimientos', 'bd_kardex_movimientos'];
  t   text;
  seq text;
  r   record;
BEGIN
  FOR r IN SELECT c.relname, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
           WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S') LOOP
    IF r.relkind = 'S' THEN
      EXECUTE format('REVOKE ALL ON SEQUENCE public.%I FROM quirsola_rest', r.relname);
    ELSE
      EXECUTE format('REVOKE ALL ON TABLE public.%I FROM quirsola_rest', r.relname);
    END IF;
  END LOOP;

  FOREACH t IN ARRAY exposed LOOP
    EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE public.%I TO quirsola_rest', t);
    FOR seq IN SELECT pg_get_serial_sequence(format('public.%I', t), a.attname)
               FROM pg_attribute a
               WHERE a.attrelid = format('public.%I', t)::regclass AND a.attnum > 0
                 AND NOT a.attisdropped AND a.attidentity <> '' LOOP
      EXECUTE format('GRANT USAGE ON SEQUENCE %s TO quirsola_rest', seq);
    END LOOP;
  END LOOP;
END
$$;

-- PostgreSQL lets PUBLIC execute every new function; the entry points are granted to the
-- gateway role by name instead, so that revoking the role revokes the access.
DO $$
DECLARE
  f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
           WHERE n.nspname = 'public' AND p.proname LIKE 'quirsola\_%' AND p.prokind = 'f' LOOP
    EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC', f);
    EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO quirsola_rest', f);
  END LOOP;
END
$$;

-- The helpers of the entry points run with the rights of whoever calls an entry point: the gateway
-- role here, and on a hosted Supabase project its REST roles where they exist. Nobody else may
-- run them.
REVOKE ALL ON SCHEMA quirsola_interno FROM PUBLIC;
DO $$
DECLARE
  f     regprocedure;
  v_rol text;
BEGIN
  FOR v_rol IN SELECT rolname FROM pg_roles
              WHERE rolname IN ('quirsola_rest', 'anon', 'authenticated', 'service_role') LOOP
    EXECUTE format('GRANT USAGE ON SCHEMA quirsola_interno TO %I', v_rol);
  END LOOP;
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
           WHERE n.nspname = 'quirsola_interno' AND p.prokind = 'f' LOOP
    EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC', f);
    FOR v_rol IN SELECT rolname FROM pg_roles
                WHERE rolname IN ('quirsola_rest', 'anon', 'authenticated', 'service_role') LOOP
      EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %I', f, v_rol);
    END LOOP;
  END LOOP;
END
$$;

-- The gateway (like PostgREST) re-reads the schema when told so.
NOTIFY pgrst, 'reload schema';
