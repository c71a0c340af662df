#!/usr/bin/env python3
"""The shape of the terrainkit package: which module imports which, by
layer, and the walks of a command through the calls between modules.

    scripts/python_layers.py              the module map; exit 1 on an upward import
    scripts/python_layers.py --walk erode the calls that `terrainkit erode` walks

Layers, lowest first: a module may import its own layer and the ones below,
never one above (a lazy import inside a function counts too).  Taking a name
from the package root (its public facade) is a climb as well, and no module
below the command line names one of its options (such as --band): the
library's errors name parameters, and the command line turns them into its
options.  The analysis reads the sources (ast); it imports nothing.
"""

import argparse
import ast
import pathlib
import re
import sys

PACKAGE = "terrainkit"
SOURCE = pathlib.Path(__file__).resolve().parent.parent / "python" / PACKAGE

# (layer, the modules in it); a module belongs to the first pattern that
# matches its dotted name (without the package's).
LAYERS = [
    ("base", ["errors", "progress"]),
    ("binding", ["_native", "_checks", "libraries", "__init__"]),
    ("raster model & formats", ["outputs", "formats", "formats.*", "terrain"]),
    ("engine", ["parallel", "windowed", "dask", "dask.*", "cumulative"]),
    ("camera", ["camera"]),
    ("file runs", ["runs"]),
    ("application", ["commands", "commands.*", "pictures", "cli", "__main__"]),
]
APPLICATION = "application"
# The names by which the modules hold a NumericLibraries: their method calls
# are followed into the binding.
BINDING_OBJECTS = {"libs", "libraries"}
# Modules that installing writes beside the package (not in the sources).
GENERATED = {"_install_layout"}


def module_names(source=SOURCE):
    """{dotted name without the package: path} of every module."""
    names = {}
    for path in sorted(source.rglob("*.py")):
        parts = list(path.relative_to(source).with_suffix("").parts)
        if parts[-1] == "__init__" and len(parts) > 1:
            parts.pop()
        names[".".join(parts)] = path
    return names


def layer_of(name, unknown=None):
    """The number of a module's layer; `unknown` for a module in none (by
    default an error)."""
    for number, (_, patterns) in enumerate(LAYERS):
        for pattern in patterns:
            if name == pattern or (pattern.endswith(".*") and name.startswith(pattern[:-1])):
                return number
    if unknown is not None:
        return unknown
    raise LookupError(f"{name}: in no layer; add it to LAYERS in {pathlib.Path(__file__).name}")


def _package_of(name, path):
    parts = name.split(".") if name != "__init__" else []
    return parts if path.name == "__init__.py" else parts[:-1]


def _import_base(name, path, node):
    """The package's module path (a list) that an ImportFrom takes from, or
    None for another package."""
    if node.level:
        package = _package_of(name, path)
        return package[:len(package) - (node.level - 1)] + (node.module.split(".") if node.module else [])
    if node.module == PACKAGE or (node.module or "").startswith(PACKAGE + "."):
        return node.module.split(".")[1:]
    return None


def imports(name, path, modules):
    """[(line, imported module, names taken from the package root)] of a
    module's imports of the package's own modules."""
    found = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found += [(node.lineno, _known(alias.name[len(PACKAGE) + 1:], modules), []) for alias in node.names
                      if alias.name.startswith(PACKAGE + ".")]
        elif isinstance(node, ast.ImportFrom):
            base = _import_base(name, path, node)
            if base is None:
                continue
            target = ".".join(base) or "__init__"
            from_root = []
            for alias in node.names:
                sub = ".".join(base + [alias.name])
                if sub in modules:
                    found.append((node.lineno, sub, []))
                elif sub in GENERATED:
                    continue
                elif target == "__init__":
                    from_root.append(alias.name)
                else:
                    found.append((node.lineno, _known(target, modules), []))
            if from_root:
                found.append((node.lineno, "__init__", from_root))
    return found


def _known(name, modules):
    while name and name not in modules:
        name = name.rpartition(".")[0]
    return name or "__init__"


def graph(modules=None):
    """{module: sorted set of the package's modules it imports}."""
    modules = modules or module_names()
    return {name: sorted({target for _, target, _ in imports(name, path, modules) if target != name})
            for name, path in modules.items()}


def _own_options(modules):
    """The options of the command line, from its add_argument calls."""
    options = set()
    for name, path in modules.items():
        if layer_of(name) != len(LAYERS) - 1:
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "add_argument":
                options.update(arg.value for arg in node.args
                               if isinstance(arg, ast.Constant) and str(arg.value).startswith("--"))
    return options


def _docstrings(tree):
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            body = node.body
            if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
                yield body[0].value


def problems(source=SOURCE):
    """Every upward import, name taken from the package root, and option of
    the command line named below it: ["path:line: what"]."""
    modules = module_names(source)
    options = _own_options(modules)
    found = []
    for name, path in modules.items():
        layer = layer_of(name)
        where = path.relative_to(source.parent.parent)
        for line, target, from_root in imports(name, path, modules):
            if from_root and name != "__init__" and layer < len(LAYERS) - 1:
                found.append(f"{where}:{line}: takes {', '.join(from_root)} from the package root; import it "
                             "from the module that defines it")
            elif target != "__init__" and layer_of(target) > layer:
                found.append(f"{where}:{line}: {name} ({LAYERS[layer][0]}) imports {target} "
                             f"({LAYERS[layer_of(target)][0]}), a layer above it")
        if LAYERS[layer][0] == APPLICATION:
            continue
        tree = ast.parse(path.read_text())
        docstrings = {id(node) for node in _docstrings(tree)}
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in docstrings:
                for option in re.findall(r"--[a-z][a-z0-9-]*", node.value):
                    if option in options:
                        found.append(f"{where}:{node.lineno}: names the option {option}; a library error names "
                                     "the parameter (commands.shared.as_flags maps it)")
    return found


# -- walks -----------------------------------------------------------------

def _functions(modules):
    """{(module, function name): (node, {local name: module or (module, function)})}."""
    table = {}
    for name, path in modules.items():
        tree = ast.parse(path.read_text())
        names = {}
        for node in ast.walk(tree):
            base = _import_base(name, path, node) if isinstance(node, ast.ImportFrom) else None
            if base is None:
                continue
            for alias in node.names:
                sub = ".".join(base + [alias.name])
                local = alias.asname or alias.name
                names[local] = sub if sub in modules else (_known(".".join(base), modules), alias.name)
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                table.setdefault((name, node.name), (node, names))
    return table


def walk(start, modules=None):
    """The calls between modules reachable from `start` (module, function):
    [(caller module, callee module, callee function)], each edge once.
    Calls are followed through names imported from the package's modules,
    functions of the same module, self's methods and the binding's
    (BINDING_OBJECTS); calls through other objects and callbacks are not."""
    modules = modules or module_names()
    table = _functions(modules)
    seen, edges, todo = {start}, [], [start]
    while todo:
        module, function = todo.pop()
        node, names = table[(module, function)]
        for call in ast.walk(node):
            if not isinstance(call, ast.Call):
                continue
            callee = None
            if isinstance(call.func, ast.Name):
                if (module, call.func.id) in table:
                    callee = (module, call.func.id)
                elif isinstance(names.get(call.func.id), tuple):
                    callee = names[call.func.id]
            elif isinstance(call.func, ast.Attribute) and isinstance(call.func.value, ast.Name):
                owner = call.func.value.id
                target = names.get(owner)
                if isinstance(target, str):
                    callee = (target, call.func.attr)
                elif owner == "self":
                    callee = (module, call.func.attr)
                elif owner in BINDING_OBJECTS:
                    callee = ("libraries", call.func.attr)
            if callee is None or callee not in table:
                continue
            if callee[0] != module:
                edges.append((module, callee[0], callee[1]))
            if callee not in seen:
                seen.add(callee)
                todo.append(callee)
    return sorted(set(edges))


def walk_counts(start, modules=None):
    """(climbs back up, returns across modules, the climbs) of a walk: a
    call from a module into one in a higher layer, or into the package root
    (the facade for the package's users), climbs back up; every call into
    another module returns across a module boundary."""
    edges = walk(start, modules)
    top = len(LAYERS) - 1
    climbs = [edge for edge in edges
              if edge[1] == "__init__" or layer_of(edge[1], top) > layer_of(edge[0], top)]
    return len(climbs), len(edges), climbs


def module_map(modules=None):
    """The map as Markdown: each layer, its modules and what they import."""
    modules = modules or module_names()
    imported = graph(modules)
    lines = ["| layer | module | imports |", "|---|---|---|"]
    for number, (title, _) in enumerate(LAYERS):
        for name in sorted(n for n in modules if layer_of(n) == number):
            targets = ", ".join(imported[name]) or "-"
            lines.append(f"| {title} | `{name}` | {targets} |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--walk", choices=["erode", "demo", "view"], help="count a command's walk")
    parser.add_argument("--source", type=pathlib.Path, default=SOURCE, help="the package's folder")
    arguments = parser.parse_args(argv)
    modules = module_names(arguments.source)
    if arguments.walk:
        climbs, returns, edges = walk_counts((f"commands.{arguments.walk}", "run"), modules)
        print(f"terrainkit {arguments.walk}: {climbs} climbs back up, {returns} returns across modules")
        for caller, callee, function in edges:
            print(f"  climb: {caller} -> {callee}.{function}")
        return 0
    print(module_map(modules))
    found = problems(arguments.source)
    for text in found:
        print(text, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
