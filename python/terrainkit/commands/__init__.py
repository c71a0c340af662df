"""The commands of the command line, one module each (erode, view, demo,
info), over shared.py: the options they have in common, their checks, and
the one-line error.  Each module has add_arguments(parser) and
run(arguments, stream, progress); terrainkit.cli builds the parser from
them."""
