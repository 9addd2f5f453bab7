# A decoy Python installation whose bin/ tests put first on PATH: an
# interpreter that finds its standard library from a bare "python3" in argv[0]
# looks it up on PATH, lands here and cannot start. Tests that run Debian's
# /usr/bin/python3 themselves prove with it that they do not depend on which
# python3 comes first on PATH (a developer's own interpreter often does).
#   ZELVIK_DECOY_PYTHON_ENV  an ENVIRONMENT_MODIFICATION value for such tests
execute_process(COMMAND ${ZELVIK_PYTHON3} -c "import sys; print('%d.%d' % sys.version_info[:2])"
  OUTPUT_VARIABLE zelvik_python_version OUTPUT_STRIP_TRAILING_WHITESPACE)
set(zelvik_decoy ${CMAKE_BINARY_DIR}/tests/decoy-python)
file(WRITE ${zelvik_decoy}/lib/python${zelvik_python_version}/os.py
  "raise SystemExit('decoy Python: the interpreter took its library from PATH')\n")
file(WRITE ${zelvik_decoy}/bin/python3.in "#!/bin/sh\necho 'decoy python3 run from PATH' >&2\nexit 1\n")
file(COPY_FILE ${zelvik_decoy}/bin/python3.in ${zelvik_decoy}/bin/python3)
file(CHMOD ${zelvik_decoy}/bin/python3 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ZELVIK_DECOY_PYTHON_ENV "PATH=path_list_prepend:${zelvik_decoy}/bin")
