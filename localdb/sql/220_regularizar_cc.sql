-- Registration of a historic cost centre in bd_proyectos, keeping its code, with its audit row.
--
-- The editing page of a C.C. known only from the historic dataset sends the row to register here.
-- Registrations of one code run one at a time (a transaction-scoped lock on the code), so two
-- first saves of the same historic C.C. cannot both insert: the second finds the row of the first
-- and is refused. The program writes no audit row for this path; the function writes it with the
-- user name it was given.

CREATE OR REPLACE FUNCTION quirsola_regularizar_cc_v55(p_datos jsonb, p_usuario text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_cc      text;
  v_usuario text := btrim(coalesce(p_usuario, ''));
  v_nombre  text;
  v_id      bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF p_datos IS NULL OR jsonb_typeof(p_datos) <> 'object' THEN
    RAISE EXCEPTION 'Datos del C.C. inválidos';
  END IF;
  v_cc := btrim(coalesce(p_datos ->> 'cc', ''));
  IF v_cc = '' THEN
    RAISE EXCEPTION 'Falta el código del C.C.';
  END IF;
  IF btrim(coalesce(p_datos ->> 'ruc_dni', '')) = '' OR btrim(coalesce(p_datos ->> 'cliente', '')) = ''
     OR btrim(coalesce(p_datos ->> 'proyecto_hvac', '')) = '' THEN
    RAISE EXCEPTION 'Cliente, RUC y proyecto son obligatorios';
  END IF;

  PERFORM pg_advisory_xact_lock(hashtextextended('quirsola_regularizar_cc:' || upper(v_cc), 0));

  IF EXISTS (SELECT 1 FROM bd_proyectos WHERE upper(btrim(cc)) = upper(v_cc)) THEN
    RAISE EXCEPTION 'El C.C. % ya está registrado en Supabase; vuelva a abrirlo para editarlo', v_cc;
  END IF;

  INSERT INTO bd_proyectos (cc, ruc_dni, cliente, proyecto_hvac, vendedor, responsable, tipo_mercado,
                            dolares, soles, margen_inicial, orden_compra_servicio,
                            total_ventas, margen_final, fecha_venta, fecha_creacion_cc)
  VALUES (v_cc,
          coalesce(p_datos ->> 'ruc_dni', ''),
          coalesce(p_datos ->> 'cliente', ''),
          coalesce(p_datos ->> 'proyecto_hvac', ''),
          coalesce(p_datos ->> 'vendedor', ''),
          coalesce(p_datos ->> 'responsable', ''),
          coalesce(p_datos ->> 'tipo_mercado', ''),
          coalesce((p_datos ->> 'dolares')::double precision, 0),
          coalesce((p_datos ->> 'soles')::double precision, 0),
          coalesce((p_datos ->> 'margen_inicial')::double precision, 0),
          coalesce(p_datos ->> 'orden_compra_servicio', ''),
          coalesce((p_datos ->> 'total_ventas')::double precision, 0),
          coalesce((p_datos ->> 'margen_final')::double precision, 0),
          coalesce(p_datos ->> 'fecha_venta', ''),
          coalesce(p_datos ->> 'fecha_creacion_cc', ''))
  RETURNING id INTO v_id;

  SELECT nombre_completo INTO v_nombre FROM bd_usuarios WHERE usuario = v_usuario LIMIT 1;
  INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS'), v_usuario, coalesce(v_nombre, ''),
          'PROYECTOS / C.C.', 'REGULARIZACIÓN', v_cc,
          'Cliente ' || coalesce(p_datos ->> 'cliente', '') || ' | Proyecto ' || coalesce(p_datos ->> 'proyecto_hvac', ''));

  RETURN jsonb_build_object('ok', true, 'id', v_id, 'cc', v_cc);
END
$$;
