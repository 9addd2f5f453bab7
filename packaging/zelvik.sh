#!/bin/sh
# Starts the Zelvik shell installed in ../libexec/zelvik beside this command.
# A launcher rather than a link: the program keeps its own name, which is the
# window class that the desktop launcher names.
here=$(dirname "$(readlink -f "$0")")
exec "$here/../libexec/zelvik/zelvik_app" "$@"
