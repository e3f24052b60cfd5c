-- Who acted: a row a signed-in user's request writes names that user, whatever the request said.
-- The payment, reception and kardex rows carry the user who registered them; the functions that
-- write them read it from the program's payload, so the column is set here from the token
-- instead, on every insert, and never changes afterwards (a later update, say a reversal, keeps
-- who registered the row). The audit rows are completed the same way by their own trigger
-- (auditoria_usuario_del_token). Writes outside a REST request (the owner's fixtures) and of the
-- scripts' loading key keep what they write and change.

CREATE SCHEMA IF NOT EXISTS quirsola_interno;

-- The user a write names: the token's user on a signed-in user's request, p_dado otherwise.
CREATE OR REPLACE FUNCTION quirsola_interno.quien_actua(p_dado text) RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT CASE WHEN quirsola_interno.claims() ->> 'role' = 'authenticated'
              THEN quirsola_interno.claims() ->> 'usuario' ELSE p_dado END
$$;

-- TG_ARGV[0]: the column that names who registered the row.
CREATE OR REPLACE FUNCTION quirsola_interno.fila_del_usuario_token() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_columna text := TG_ARGV[0];
  v_valor   text;
BEGIN
  IF coalesce(quirsola_interno.claims() ->> 'role', '') <> 'authenticated' THEN
    RETURN NEW;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    v_valor := to_jsonb(OLD) ->> v_columna;
  ELSE
    v_valor := quirsola_interno.quien_actua(to_jsonb(NEW) ->> v_columna);
  END IF;
  RETURN jsonb_populate_record(NEW, jsonb_build_object(v_columna, v_valor));
END
$$;

DROP TRIGGER IF EXISTS bd_pagos_usuario ON bd_pagos;
CREATE TRIGGER bd_pagos_usuario BEFORE INSERT OR UPDATE OF usuario ON bd_pagos
  FOR EACH ROW EXECUTE FUNCTION quirsola_interno.fila_del_usuario_token('usuario');
DROP TRIGGER IF EXISTS bd_almacen_movimientos_creado_por ON bd_almacen_movimientos;
CREATE TRIGGER bd_almacen_movimientos_creado_por BEFORE INSERT OR UPDATE OF creado_por ON bd_almacen_movimientos
  FOR EACH ROW EXECUTE FUNCTION quirsola_interno.fila_del_usuario_token('creado_por');
DROP TRIGGER IF EXISTS bd_kardex_movimientos_creado_por ON bd_kardex_movimientos;
CREATE TRIGGER bd_kardex_movimientos_creado_por BEFORE INSERT OR UPDATE OF creado_por ON bd_kardex_movimientos
  FOR EACH ROW EXECUTE FUNCTION quirsola_interno.fila_del_usuario_token('creado_por');
