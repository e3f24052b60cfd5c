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

-- The registration sent with its form's submission key: a repeat gets the first one's answer and
-- registers nothing (the code is then registered, which the plain call would refuse).
CREATE OR REPLACE FUNCTION quirsola_regularizar_cc_v55(p_datos jsonb, p_usuario text, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  RETURN coalesce(quirsola_interno.envio_previo('quirsola_regularizar_cc_v55', p_clave),
                  quirsola_interno.envio_guardar('quirsola_regularizar_cc_v55', p_clave,
                                                 quirsola_regularizar_cc_v55(p_datos, p_usuario), p_usuario));
END
$$;

-- The edit of a registered C.C.: the row's editable columns and the edit's audit row (the one the
-- program describes, see quirsola_interno.auditar) in one transaction, under the form's key. A row
-- deleted since the page was opened is refused with the page's own words.
CREATE OR REPLACE FUNCTION quirsola_editar_cc_v55(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_id      bigint;
  v_cambios jsonb;
  v_cc      text;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF p_payload IS NULL OR jsonb_typeof(p_payload) <> 'object' THEN
    RAISE EXCEPTION 'Datos del C.C. inválidos';
  END IF;
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_editar_cc_v55', p_payload ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_editar_cc_v55', p_payload ->> 'clave_envio',
                                                   quirsola_interno.auditar('PROYECTOS / C.C.', 'EDICIÓN', '{cc}', p_payload -> 'auditoria',
                                                                            quirsola_editar_cc_v55(p_payload - 'clave_envio' - 'auditoria')),
                                                   p_payload -> 'auditoria' ->> 'usuario'));
  END IF;
  v_cambios := p_payload -> 'cambios';
  IF jsonb_typeof(p_payload -> 'id') IS DISTINCT FROM 'number' OR jsonb_typeof(v_cambios) IS DISTINCT FROM 'object' THEN
    RAISE EXCEPTION 'Datos del C.C. inválidos';
  END IF;
  v_id := (p_payload ->> 'id')::bigint;
  IF btrim(coalesce(v_cambios ->> 'ruc_dni', '')) = '' OR btrim(coalesce(v_cambios ->> 'cliente', '')) = ''
     OR btrim(coalesce(v_cambios ->> 'proyecto_hvac', '')) = '' THEN
    RAISE EXCEPTION 'Cliente, RUC y proyecto son obligatorios';
  END IF;

  UPDATE bd_proyectos
     SET ruc_dni = v_cambios ->> 'ruc_dni',
         cliente = v_cambios ->> 'cliente',
         proyecto_hvac = v_cambios ->> 'proyecto_hvac',
         vendedor = coalesce(v_cambios ->> 'vendedor', ''),
         responsable = coalesce(v_cambios ->> 'responsable', ''),
         tipo_mercado = coalesce(v_cambios ->> 'tipo_mercado', ''),
         dolares = coalesce((v_cambios ->> 'dolares')::double precision, 0),
         soles = coalesce((v_cambios ->> 'soles')::double precision, 0),
         margen_inicial = coalesce((v_cambios ->> 'margen_inicial')::double precision, 0),
         orden_compra_servicio = coalesce(v_cambios ->> 'orden_compra_servicio', '')
   WHERE id = v_id
  RETURNING cc INTO v_cc;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'El C.C. cambió mientras lo editaba. Vuelva a abrirlo.';
  END IF;
  RETURN jsonb_build_object('ok', true, 'id', v_id, 'cc', v_cc);
END
$$;
