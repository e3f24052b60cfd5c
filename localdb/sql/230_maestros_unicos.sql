-- The writes of the master and the address book that add a row for a RUC: the program reads what
-- the RUC has and decides, but the row is added here, one caller of a RUC at a time (an advisory
-- lock on the RUC for the caller's transaction), so parallel saves of one new supplier or one new
-- address add one row. Rows already doubled stay as they are.
--
-- Every change these functions make to a row already stored leaves an audit row (module
-- 'MAESTROS / DIRECCIONES', the RUC as its reference) with the user of the token and the values
-- before and after, in the change's own transaction, so a supplier's or a client's name, fiscal
-- address or contact, or an address of the book, never changes without trace. A row added for a
-- RUC not yet known (what the official look-up gave) is the record of the write that needed it,
-- whose own audit row names the party.

-- Adds p_fila {tipo_registro, ruc, razon_social, domicilio_fiscal?, contacto?, telefono?} to
-- bd_maestros unless the RUC already has a row of one of p_tipos (null: a row of any type that
-- carries a name). Answers {insertado}.
CREATE OR REPLACE FUNCTION quirsola_maestro_insertar(p_fila jsonb, p_tipos text[])
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_ruc text := btrim(coalesce(p_fila ->> 'ruc', ''));
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF v_ruc = '' OR btrim(coalesce(p_fila ->> 'tipo_registro', '')) = '' THEN
    RAISE EXCEPTION 'Fila del maestro inválida';
  END IF;
  PERFORM pg_advisory_xact_lock(hashtextextended('maestro ' || v_ruc, 0));
  IF EXISTS (SELECT 1 FROM bd_maestros m
              WHERE m.ruc = v_ruc
                AND (CASE WHEN p_tipos IS NULL THEN btrim(coalesce(m.razon_social, '')) <> ''
                          ELSE m.tipo_registro = ANY (p_tipos) END)) THEN
    RETURN jsonb_build_object('insertado', false);
  END IF;
  INSERT INTO bd_maestros (tipo_registro, ruc, razon_social, domicilio_fiscal, contacto, telefono)
  VALUES (p_fila ->> 'tipo_registro', v_ruc, p_fila ->> 'razon_social', p_fila ->> 'domicilio_fiscal',
          p_fila ->> 'contacto', p_fila ->> 'telefono');
  RETURN jsonb_build_object('insertado', true);
END
$$;

-- Adds p_fila {ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal} to the address book
-- when the RUC's rows are still the ones the caller read (p_vistas, their ids): the caller found
-- no row of the address among them. When they changed meanwhile nothing is added and the answer
-- says so ({insertado: false}): the caller reads again and decides again.
CREATE OR REPLACE FUNCTION quirsola_direccion_insertar(p_fila jsonb, p_vistas bigint[])
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_ruc text := btrim(coalesce(p_fila ->> 'ruc', ''));
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF v_ruc = '' OR btrim(coalesce(p_fila ->> 'direccion', '')) = '' THEN
    RAISE EXCEPTION 'Dirección inválida';
  END IF;
  PERFORM pg_advisory_xact_lock(hashtextextended('dirección ' || v_ruc, 0));
  IF coalesce((SELECT array_agg(d.id ORDER BY d.id) FROM bd_direcciones_ruc d WHERE d.ruc = v_ruc), '{}')
     IS DISTINCT FROM coalesce((SELECT array_agg(v ORDER BY v) FROM unnest(p_vistas) v), '{}') THEN
    RETURN jsonb_build_object('insertado', false);
  END IF;
  INSERT INTO bd_direcciones_ruc (ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal)
  VALUES (v_ruc, p_fila ->> 'razon_social', p_fila ->> 'tipo', p_fila ->> 'direccion', p_fila ->> 'ubigeo',
          p_fila ->> 'fuente', coalesce((p_fila ->> 'es_fiscal')::boolean, false));
  RETURN jsonb_build_object('insertado', true);
END
$$;

-- Updates the row p_id of a RUC in bd_maestros (a supplier, a client, a taxpayer; never a
-- product, whose edits go through their own revision): p_cambios {razon_social?, domicilio_fiscal?} replaces those
-- values, as the official look-up or the client's own data give them; p_completar {domicilio_fiscal?,
-- contacto?, telefono?} fills only the ones still blank, as a supplier's new order does, so a
-- value someone typed meanwhile stays. Answers {actualizado}: false when the row is not one of
-- those or nothing was left to change.
CREATE OR REPLACE FUNCTION quirsola_maestro_actualizar(p_id bigint, p_cambios jsonb, p_completar jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_cambios   jsonb := coalesce(p_cambios, '{}'::jsonb);
  v_completar jsonb := coalesce(p_completar, '{}'::jsonb);
  v_fila      bd_maestros%ROWTYPE;
  v_nuevo     jsonb;
  v_clave     text;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF jsonb_typeof(v_cambios) <> 'object' OR jsonb_typeof(v_completar) <> 'object'
     OR EXISTS (SELECT 1 FROM jsonb_object_keys(v_cambios) k WHERE k NOT IN ('razon_social', 'domicilio_fiscal'))
     OR EXISTS (SELECT 1 FROM jsonb_object_keys(v_completar) k WHERE k NOT IN ('domicilio_fiscal', 'contacto', 'telefono'))
     OR EXISTS (SELECT 1 FROM jsonb_each(v_cambios || v_completar) e WHERE jsonb_typeof(e.value) <> 'string') THEN
    RAISE EXCEPTION 'Cambios del maestro inválidos' USING ERRCODE = '22023';
  END IF;
  IF v_cambios ? 'razon_social' AND btrim(v_cambios ->> 'razon_social') = '' THEN
    RAISE EXCEPTION 'La razón social no puede quedar vacía' USING ERRCODE = '22023';
  END IF;
  SELECT * INTO v_fila FROM bd_maestros WHERE id = p_id FOR UPDATE;
  IF NOT FOUND OR upper(btrim(coalesce(v_fila.tipo_registro, ''))) = 'PRODUCTO' OR btrim(coalesce(v_fila.ruc, '')) = '' THEN
    RETURN jsonb_build_object('actualizado', false);
  END IF;
  v_nuevo := v_cambios;
  FOR v_clave IN SELECT jsonb_object_keys(v_completar) LOOP
    IF btrim(coalesce(to_jsonb(v_fila) ->> v_clave, '')) = '' AND btrim(v_completar ->> v_clave) <> '' THEN
      v_nuevo := v_nuevo || jsonb_build_object(v_clave, v_completar -> v_clave);
    END IF;
  END LOOP;
  IF v_nuevo = '{}'::jsonb THEN
    RETURN jsonb_build_object('actualizado', false);
  END IF;
  UPDATE bd_maestros m
     SET razon_social = CASE WHEN v_nuevo ? 'razon_social' THEN v_nuevo ->> 'razon_social' ELSE m.razon_social END,
         domicilio_fiscal = CASE WHEN v_nuevo ? 'domicilio_fiscal' THEN v_nuevo ->> 'domicilio_fiscal' ELSE m.domicilio_fiscal END,
         contacto = CASE WHEN v_nuevo ? 'contacto' THEN v_nuevo ->> 'contacto' ELSE m.contacto END,
         telefono = CASE WHEN v_nuevo ? 'telefono' THEN v_nuevo ->> 'telefono' ELSE m.telefono END
   WHERE m.id = p_id;
  PERFORM quirsola_interno.auditar_cambio('MAESTROS / DIRECCIONES', 'ACTUALIZACIÓN DE MAESTRO', v_fila.ruc,
                                          jsonb_build_object('razon_social', v_fila.razon_social,
                                                             'domicilio_fiscal', v_fila.domicilio_fiscal,
                                                             'contacto', v_fila.contacto, 'telefono', v_fila.telefono),
                                          (SELECT jsonb_build_object('razon_social', m.razon_social,
                                                                     'domicilio_fiscal', m.domicilio_fiscal,
                                                                     'contacto', m.contacto, 'telefono', m.telefono)
                                             FROM bd_maestros m WHERE m.id = p_id));
  RETURN jsonb_build_object('actualizado', true);
END
$$;

-- Updates the address-book row p_id while it is still as the caller read it (p_antes: its
-- direccion, fuente, ubigeo and es_fiscal), with the changes the caller's rule gave
-- (p_cambios: razon_social?, ubigeo?, fuente?, and es_fiscal true with tipo "DOMICILIO FISCAL");
-- its time of update is the database's. A row changed meanwhile is left as it is and the answer
-- says so ({actualizado: false}): the caller reads again and decides again.
CREATE OR REPLACE FUNCTION quirsola_direccion_actualizar(p_id bigint, p_antes jsonb, p_cambios jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_cambios jsonb := coalesce(p_cambios, '{}'::jsonb) - 'actualizado_en';
  v_fila    bd_direcciones_ruc%ROWTYPE;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF jsonb_typeof(v_cambios) <> 'object' OR p_antes IS NULL OR jsonb_typeof(p_antes) <> 'object'
     OR EXISTS (SELECT 1 FROM jsonb_object_keys(v_cambios) k WHERE k NOT IN ('razon_social', 'ubigeo', 'fuente', 'es_fiscal', 'tipo'))
     OR (v_cambios ? 'es_fiscal' AND (v_cambios -> 'es_fiscal' <> 'true'::jsonb
                                      OR v_cambios ->> 'tipo' IS DISTINCT FROM 'DOMICILIO FISCAL'))
     OR (v_cambios ? 'tipo' AND NOT v_cambios ? 'es_fiscal') THEN
    RAISE EXCEPTION 'Cambios de la dirección inválidos' USING ERRCODE = '22023';
  END IF;
  SELECT * INTO v_fila FROM bd_direcciones_ruc WHERE id = p_id FOR UPDATE;
  IF NOT FOUND
     OR v_fila.direccion IS DISTINCT FROM p_antes ->> 'direccion'
     OR coalesce(v_fila.fuente, '') IS DISTINCT FROM coalesce(p_antes ->> 'fuente', '')
     OR coalesce(v_fila.ubigeo, '') IS DISTINCT FROM coalesce(p_antes ->> 'ubigeo', '')
     OR coalesce(v_fila.es_fiscal, false) IS DISTINCT FROM coalesce((p_antes ->> 'es_fiscal')::boolean, false) THEN
    RETURN jsonb_build_object('actualizado', false);
  END IF;
  UPDATE bd_direcciones_ruc d
     SET razon_social = CASE WHEN v_cambios ? 'razon_social' THEN v_cambios ->> 'razon_social' ELSE d.razon_social END,
         ubigeo = CASE WHEN v_cambios ? 'ubigeo' THEN v_cambios ->> 'ubigeo' ELSE d.ubigeo END,
         fuente = CASE WHEN v_cambios ? 'fuente' THEN v_cambios ->> 'fuente' ELSE d.fuente END,
         es_fiscal = CASE WHEN v_cambios ? 'es_fiscal' THEN true ELSE d.es_fiscal END,
         tipo = CASE WHEN v_cambios ? 'tipo' THEN v_cambios ->> 'tipo' ELSE d.tipo END,
         actualizado_en = now()
   WHERE d.id = p_id;
  PERFORM quirsola_interno.auditar_cambio('MAESTROS / DIRECCIONES', 'ACTUALIZACIÓN DE DIRECCIÓN', v_fila.ruc,
                                          jsonb_build_object('razon_social', v_fila.razon_social, 'ubigeo', v_fila.ubigeo,
                                                             'fuente', v_fila.fuente, 'es_fiscal', v_fila.es_fiscal,
                                                             'tipo', v_fila.tipo),
                                          (SELECT jsonb_build_object('razon_social', d.razon_social, 'ubigeo', d.ubigeo,
                                                                     'fuente', d.fuente, 'es_fiscal', d.es_fiscal,
                                                                     'tipo', d.tipo)
                                             FROM bd_direcciones_ruc d WHERE d.id = p_id));
  RETURN jsonb_build_object('actualizado', true);
END
$$;
