"""The README's code that it says comes from an example script is that script's own code, line for line, so
what a reader copies is what examples/run_all.py runs against the emulator; and the README names each script
that it runs."""
import ast
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# A block of Python, and the paragraph before it, which names the example it comes from ("from `examples/x.py`").
BLOCK = re.compile(r"((?:[^\n]+\n)+)\n```python\n(.*?)```", re.S)
FROM = re.compile(r"from\s+`examples/(\w+\.py)`")
TAKEN_FROM = {"reconnect.py", "ai_streaming.py", "motion.py", "can.py", "discovery.py", "uart.py", "bus_loggers.py"}


def blocks(readme):
    return [(FROM.search(lead).group(1), code.splitlines()) for lead, code in BLOCK.findall(readme)
            if FROM.search(lead)]


def found_in(lines, script):
    """Whether `lines` stand in `script` one after another, each indented alike by the script."""
    for at, first in enumerate(script):
        if first.strip() != lines[0].strip() or not first.strip():
            continue
        indent = first[:len(first) - len(first.lstrip())]
        run = script[at:at + len(lines)]
        if len(run) == len(lines) and all((indent + line if line else "") == have.rstrip()
                                          for line, have in zip(lines, run)):
            return True
    return False


def test_code_taken_from_an_example_is_the_example_s():
    with open(os.path.join(ROOT, "README.md")) as f:
        taken = blocks(f.read())
    assert {name for name, _ in taken} == TAKEN_FROM
    for name, lines in taken:
        with open(os.path.join(ROOT, "examples", name)) as f:
            script = f.read().splitlines()
        assert found_in(lines, script), f"README's code from examples/{name} is not in it:\n" + "\n".join(lines)


def test_the_readme_names_every_example_that_run_all_runs():
    with open(os.path.join(ROOT, "examples", "run_all.py")) as f:
        runs = next(ast.literal_eval(node.value) for node in ast.parse(f.read()).body
                    if isinstance(node, ast.Assign) and node.targets[0].id == "EXAMPLES")
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    section = readme.split("### Product classes and examples\n")[1].split("\n#")[0]
    listed = next(p for p in section.split("\n\n") if "`bash examples/run.sh`" in p)
    named = set(re.findall(r"`(\w+)\.py`", listed))
    assert named == set(runs), f"run_all.py runs {sorted(set(runs) - named)} unnamed; named, not run: " \
        f"{sorted(named - set(runs))}"
    count = "none one two three four five six seven eight nine ten eleven twelve thirteen fourteen".split()
    assert f"runs the {count[len(runs)]} scripts" in listed
