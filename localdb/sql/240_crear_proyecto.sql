-- A new project row with its audit row in one transaction, under the form's submission key (see
-- 009_claves_envio.sql): a repeat gets the first answer, another write's key is refused. The
-- program checks the row first; the unique cost centre still refuses a second row (23505).
-- p_fila holds the bd_proyectos columns to store; p_auditoria the audit row (quirsola_interno.auditar).
CREATE OR REPLACE FUNCTION quirsola_crear_proyecto(p_fila jsonb, p_auditoria jsonb, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_respuesta jsonb;
  v_id        bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  v_respuesta := quirsola_interno.envio_previo('quirsola_crear_proyecto', p_clave);
  IF v_respuesta IS NOT NULL THEN
    RETURN v_respuesta;
  END IF;
  IF p_fila IS NULL OR jsonb_typeof(p_fila) <> 'object' OR btrim(coalesce(p_fila ->> 'cc', '')) = '' THEN
    RAISE EXCEPTION 'Datos del proyecto inválidos';
  END IF;
  INSERT INTO bd_proyectos (cc, tipo_mercado, vendedor, responsable, ruc_dni, cliente, proyecto_hvac, dolares, soles,
                            margen_inicial, fecha_creacion_cc, orden_compra_servicio)
  SELECT r.cc, r.tipo_mercado, r.vendedor, r.responsable, r.ruc_dni, r.cliente, r.proyecto_hvac, r.dolares, r.soles,
         r.margen_inicial, r.fecha_creacion_cc, r.orden_compra_servicio
    FROM jsonb_populate_record(NULL::bd_proyectos, p_fila) r
  RETURNING id INTO v_id;
  v_respuesta := jsonb_build_object('ok', true, 'id', v_id, 'cc', p_fila ->> 'cc');
  PERFORM quirsola_interno.auditar('PROYECTOS / C.C.', 'CREACIÓN', '{cc}', p_auditoria, v_respuesta);
  RETURN quirsola_interno.envio_guardar('quirsola_crear_proyecto', p_clave, v_respuesta, p_auditoria ->> 'usuario');
END
$$;

-- The activation of a reserved cost centre (a bd_proyectos row holding only its code) with its
-- audit row in one transaction, under the same form key as a new project's save: a repeat gets the
-- first answer, another write's key is refused. The row is taken only while it is still reserved
-- (no project, client or RUC), so two activations of one code never both write it.
-- p_id and the code (p_fila ->> 'cc') name the row; p_fila holds the columns to store.
CREATE OR REPLACE FUNCTION quirsola_activar_proyecto(p_id bigint, p_fila jsonb, p_auditoria jsonb, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_respuesta jsonb;
  v_id        bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  v_respuesta := quirsola_interno.envio_previo('quirsola_crear_proyecto', p_clave);
  IF v_respuesta IS NOT NULL THEN
    RETURN v_respuesta;
  END IF;
  IF p_fila IS NULL OR jsonb_typeof(p_fila) <> 'object' OR btrim(coalesce(p_fila ->> 'cc', '')) = '' THEN
    RAISE EXCEPTION 'Datos del proyecto inválidos';
  END IF;
  UPDATE bd_proyectos p
     SET tipo_mercado = r.tipo_mercado, vendedor = r.vendedor, responsable = r.responsable, ruc_dni = r.ruc_dni,
         cliente = r.cliente, proyecto_hvac = r.proyecto_hvac, dolares = r.dolares, soles = r.soles,
         margen_inicial = r.margen_inicial, fecha_creacion_cc = r.fecha_creacion_cc,
         orden_compra_servicio = r.orden_compra_servicio
    FROM jsonb_populate_record(NULL::bd_proyectos, p_fila) r
   WHERE p.id = p_id AND p.cc = r.cc
     AND btrim(coalesce(p.proyecto_hvac, '')) = '' AND btrim(coalesce(p.cliente, '')) = ''
     AND btrim(coalesce(p.ruc_dni, '')) = ''
  RETURNING p.id INTO v_id;
  IF v_id IS NULL THEN
    RAISE EXCEPTION 'El C.C. reservado ya no está disponible; vuelva a intentarlo';
  END IF;
  v_respuesta := jsonb_build_object('ok', true, 'id', v_id, 'cc', p_fila ->> 'cc');
  PERFORM quirsola_interno.auditar('PROYECTOS / C.C.', 'ACTIVACIÓN DE C.C. RESERVADO', '{cc}', p_auditoria, v_respuesta);
  RETURN quirsola_interno.envio_guardar('quirsola_crear_proyecto', p_clave, v_respuesta, p_auditoria ->> 'usuario');
END
$$;
