-- The writes of the master and the address book that add a row for a RUC: the program reads what
-- the RUC has and decides, but the row is added here, one caller of a RUC at a time (an advisory
-- lock on the RUC for the caller's transaction), so parallel saves of one new supplier or one new
-- address add one row. Rows already doubled stay as they are.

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
