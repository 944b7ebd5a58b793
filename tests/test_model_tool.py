import json
import os
import signal
import socket
import stat
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import cv2
import numpy as np
import pytest

from helpers import reference_preprocess, run_py
from quarn.inspection.detect import contract

onnx = pytest.importorskip("onnx")
from onnx import TensorProto as T, helper as h  # noqa: E402

ort = pytest.importorskip("onnxruntime")
model_tool = pytest.importorskip("quarn.inspection.detect.model_tool")

GRID = 8  # 640 / 80: the raw stand-in pools the image to 8 x 8 cells, one query per cell


def build_raw(path, classes=80, image="pixel_values", logits="logits", boxes="pred_boxes", elem=T.FLOAT,
              symbolic=False, boxes_first=False, seed=0):
    """A stand-in for a published raw export: each pooled 80 x 80 cell of the image is a query.

    features [1, Q, 3] = cell means; logits = features @ W + B; pred_boxes = sigmoid(features @ V + D),
    so every output depends on the pixels and differs between queries and classes.
    """
    rng = np.random.default_rng(seed)
    q = GRID * GRID
    inits = [h.make_tensor("w", T.FLOAT, [3, classes], rng.normal(0, 3, (3, classes)).ravel()),
             h.make_tensor("b", T.FLOAT, [q, classes], rng.normal(0, 1, (q, classes)).ravel()),
             h.make_tensor("v", T.FLOAT, [3, 4], rng.normal(0, 2, (3, 4)).ravel()),
             h.make_tensor("d", T.FLOAT, [q, 4], rng.normal(0, 0.5, (q, 4)).ravel()),
             h.make_tensor("shape", T.INT64, [3], [0, 3, -1])]
    x = image
    nodes = []
    if elem != T.FLOAT:
        nodes.append(h.make_node("Cast", [image], ["x32"], to=T.FLOAT))
        x = "x32"
    nodes += [h.make_node("AveragePool", [x], ["pool"], kernel_shape=[80, 80], strides=[80, 80]),
              h.make_node("Reshape", ["pool", "shape"], ["flat"]),
              h.make_node("Transpose", ["flat"], ["feat"], perm=[0, 2, 1]),
              h.make_node("MatMul", ["feat", "w"], ["fw"]),
              h.make_node("Add", ["fw", "b"], ["logits32"]),
              h.make_node("MatMul", ["feat", "v"], ["fv"]),
              h.make_node("Add", ["fv", "d"], ["fvd"]),
              h.make_node("Sigmoid", ["fvd"], ["boxes32"])]
    for src, dst in (("logits32", logits), ("boxes32", boxes)):
        nodes.append(h.make_node("Cast", [src], [dst], to=elem))
    dims = (["batch", 3, "height", "width"], ["batch", "queries", "classes"], ["batch", "queries", 4]) if symbolic \
        else ([1, 3, 640, 640], [1, q, classes], [1, q, 4])
    outs = [h.make_tensor_value_info(logits, elem, dims[1]), h.make_tensor_value_info(boxes, elem, dims[2])]
    graph = h.make_graph(nodes, "raw_dfine_stand_in", [h.make_tensor_value_info(image, elem, dims[0])],
                         outs[::-1] if boxes_first else outs, inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 17)], ir_version=8)
    model.metadata_props.add(key="quarn:weights", value="stand-in")
    onnx.save(model, path)
    return path


def post_process(logits, centre_boxes, size):
    """D-FINE's deploy post-processing in numpy, every query x class pair ranked: [(label, score, xyxy)]."""
    classes = logits.shape[-1]
    scores = 1 / (1 + np.exp(-logits[0].astype(np.float64).ravel()))
    order = np.argsort(-scores, kind="stable")
    labels, query = order % classes, order // classes
    cx, cy, w, h_ = centre_boxes[0].astype(np.float32)[query].T
    half = np.float32(0.5)
    corners = np.stack([cx - half * w, cy - half * h_, cx + half * w, cy + half * h_], 1) * np.tile(size.astype(np.float32), 2)
    return [(int(c), float(s), tuple(int(v) for v in b)) for c, s, b in zip(labels, scores[order], corners)]


def assert_same_records(got, ranked, k, tol):
    """The top k of ``ranked`` in order; records whose scores are within tol may swap, also at the cut-off."""
    assert len(got) == k
    scores = [s for _, s, _ in ranked]
    assert [d.conf for d in got] == pytest.approx(scores[:k], abs=tol)
    assert all(d.obb is None and type(d.cls_id) is int for d in got)
    i = 0
    while i < k:
        j = i + 1
        while j < len(ranked) and scores[j - 1] - scores[j] <= tol:
            j += 1
        mine = Counter((d.cls_id, d.xyxy) for d in got[i:j])
        theirs = Counter((c, b) for c, _, b in ranked[i:j])
        assert mine == theirs if j <= k else not mine - theirs, (i, j, mine, theirs)
        i = j


def blocky(h_, w, seed, grey=False):
    """An image of coarse random blocks, so the pooled cells differ strongly."""
    small = np.random.default_rng(seed).integers(0, 256, (5, 7) if grey else (5, 7, 3), dtype=np.uint8)
    return cv2.resize(small, (w, h_), interpolation=cv2.INTER_NEAREST)


@pytest.mark.parametrize("variant", [
    dict(),
    dict(classes=3),  # 64 queries x 3 classes: fewer pairs than 300
    dict(classes=91, image="input", logits="out_a", boxes="out_b", boxes_first=True),  # found by shape
    dict(symbolic=True),  # Q and C left symbolic: learnt from a trial run
    dict(elem=T.FLOAT16),
])
def test_adapted_graph_gives_numpy_post_processing(dr, tmp_path, variant):
    raw = build_raw(tmp_path / "raw.onnx", **variant)
    adapted = tmp_path / "adapted.onnx"
    assert model_tool.main(["adapt", str(raw), "-o", str(adapted)]) == 0

    model = onnx.load(adapted)
    for declared, wanted in ((model.graph.input, contract.INPUTS), (model.graph.output, contract.OUTPUTS)):
        assert [v.name for v in declared] == [t.name for t in wanted]
        for v, t in zip(declared, wanted):
            tensor = v.type.tensor_type
            assert tensor.elem_type in [e.onnx for e in t.elements] and len(tensor.shape.dim) == t.rank, v.name
    meta = {p.key: p.value for p in model.metadata_props}
    assert meta["quarn:weights"] == "stand-in" and meta["quarn:adapted_from"] == "raw.onnx"

    session = ort.InferenceSession(str(raw), providers=["CPUExecutionProvider"])
    detector = dr.DfineDetector(str(adapted), "cpu")
    classes = variant.get("classes", 80)
    for i, (hh, ww, grey) in enumerate([(480, 640, False), (37, 1203, False), (1080, 1920, True), (640, 640, False)]):
        image = blocky(hh, ww, i, grey)
        pixels, size = reference_preprocess(image)
        pixels = pixels.astype(np.float16) if variant.get("elem") == T.FLOAT16 else pixels
        out = dict(zip([o.name for o in session.get_outputs()], session.run(None, {session.get_inputs()[0].name: pixels})))
        logits, boxes = out[variant.get("logits", "logits")], out[variant.get("boxes", "pred_boxes")]
        got = detector.detect(image, conf=0.0)
        assert_same_records(got, post_process(logits, boxes, size), min(300, GRID * GRID * classes), 1e-6)
        # the threshold applies to the adapted scores as to any model's
        assert [d.conf for d in detector.detect(image)] == [d.conf for d in got if d.conf >= 0.25]


def metadata(path):
    return {p.key: p.value for p in onnx.load(path).metadata_props}


def test_note_for_other_class_counts(tmp_path, run_tool):
    raw = build_raw(tmp_path / "raw.onnx", classes=91)
    p = run_tool("adapt", raw, "-o", tmp_path / "a.onnx")
    assert p.returncode == 0, p.stderr
    assert "91 classes" in p.stdout and "print as numbers" in p.stdout and "--names FILE" in p.stdout
    assert "names" not in metadata(tmp_path / "a.onnx") and metadata(tmp_path / "a.onnx")["quarn:classes"] == "91"
    p = run_tool("adapt", build_raw(tmp_path / "raw80.onnx"), "-o", tmp_path / "b.onnx")
    assert p.returncode == 0 and "note:" not in p.stdout and "the 80 COCO names" in p.stdout
    assert tuple(json.loads(metadata(tmp_path / "b.onnx")["names"])) == contract.COCO80


SITE_FILES = {"site.txt": "scratch\ndent\nburr\n", "site.yaml": "nc: 3\nnames: [scratch, dent, burr]\n",
              "site.json": '{"0": "scratch", "1": "dent", "2": "burr"}'}


@pytest.mark.parametrize("name", SITE_FILES)
def test_names_are_written_into_the_model(tmp_path, run_tool, name):
    if name.endswith(".yaml"):
        pytest.importorskip("yaml")
    raw = build_raw(tmp_path / "raw.onnx", classes=3)
    (tmp_path / name).write_text(SITE_FILES[name])
    p = run_tool("adapt", raw, "-o", tmp_path / "m.onnx", "--names", tmp_path / name)
    assert p.returncode == 0 and p.stderr == "" and f"class names: 3 from {tmp_path / name}" in p.stdout
    meta = metadata(tmp_path / "m.onnx")
    assert json.loads(meta["names"]) == ["scratch", "dent", "burr"] and meta["quarn:classes"] == "3"
    (tmp_path / "bad.json").write_text('{"0": 7}')  # refused before anything runs or is written
    p = run_tool("adapt", raw, "-o", tmp_path / "n.onnx", "--names", tmp_path / "bad.json")
    assert p.returncode == 1 and "the name of class 0 is not text" in p.stderr and not (tmp_path / "n.onnx").exists()


def test_site_names_travel_with_the_model(tmp_path, run_tool):
    pytest.importorskip("yaml")
    (tmp_path / "site.yaml").write_text(SITE_FILES["site.yaml"])
    model = tmp_path / "line3.onnx"
    assert run_tool("adapt", build_raw(tmp_path / "raw.onnx", classes=3), "-o", model, "--names", tmp_path / "site.yaml").returncode == 0
    cv2.imwrite(str(tmp_path / "a.png"), blocky(48, 64, 0))
    code, out = run_py(f"""
        import cv2
        from quarn.inspection.detect import dfine_runner as dr
        found = dr.get_detector({str(model)!r}, "cpu").detect(cv2.imread({str(tmp_path / "a.png")!r}), conf=0)
        print(sorted({{d.cls_name for d in found}}))
    """)
    assert code == 0 and out.splitlines()[-1] == "['burr', 'dent', 'scratch']", out
    cli = [sys.executable, "-m", "quarn.inspection.detect", "--model", str(model), "--conf", "0"]
    shown = subprocess.run([*cli, "--json", str(tmp_path / "a.png")], capture_output=True, text=True, timeout=120)
    assert {d["cls_name"] for d in json.loads(shown.stdout)["detections"]} == {"scratch", "dent", "burr"}
    check = json.loads(subprocess.run([*cli, "--check", "--json"], capture_output=True, text=True, timeout=120).stdout)
    assert (check["names"]["source"], check["names"]["names"], check["names"]["warning"]) == (
        "the model's metadata", {"0": "scratch", "1": "dent", "2": "burr"}, None)


def _refusal_cases(tmp_path):
    not_onnx = tmp_path / "garbage.onnx"
    not_onnx.write_bytes(b"\x00not a model\xff" * 10)
    yield "garbage", not_onnx, "not an ONNX model"
    yield "missing", tmp_path / "absent.onnx", "no such file"

    contract = h.make_model(h.make_graph(
        [h.make_node("Identity", ["orig_target_sizes"], ["labels"]), h.make_node("Identity", ["images"], ["boxes"]),
         h.make_node("Identity", ["images"], ["scores"])], "contract",
        [h.make_tensor_value_info("images", T.FLOAT, [1, 3, 640, 640]),
         h.make_tensor_value_info("orig_target_sizes", T.INT64, [1, 2])],
        [h.make_tensor_value_info(n, T.FLOAT, None) for n in ("labels", "boxes", "scores")]),
        opset_imports=[h.make_opsetid("", 17)])
    onnx.save(contract, tmp_path / "contract.onnx")
    yield "already adapted", tmp_path / "contract.onnx", "already has the detector's inputs"

    def single(name, inputs, outputs, nodes):
        m = h.make_model(h.make_graph(nodes, name, inputs, outputs), opset_imports=[h.make_opsetid("", 17)])
        onnx.save(m, tmp_path / f"{name}.onnx")
        return tmp_path / f"{name}.onnx"

    img = h.make_tensor_value_info("pixel_values", T.FLOAT, [1, 3, 640, 640])
    yield "classifier", single("classifier", [img], [h.make_tensor_value_info("logits", T.FLOAT, [1, 1000])],
                               [h.make_node("ReduceMean", ["pixel_values"], ["logits"], axes=[2, 3], keepdims=0)]), \
        "no box output"
    mask = h.make_tensor_value_info("pixel_mask", T.INT64, [1, 640, 640])
    two = single("two_inputs", [img, mask],
                 [h.make_tensor_value_info("logits", T.FLOAT, [1, 300, 80]), h.make_tensor_value_info("pred_boxes", T.FLOAT, [1, 300, 4])],
                 [h.make_node("Identity", ["pixel_values"], ["logits"]), h.make_node("Identity", ["pixel_mask"], ["pred_boxes"])])
    yield "two inputs", two, "takes 2 inputs"
    mismatch = single("mismatch", [img],
                      [h.make_tensor_value_info("logits", T.FLOAT, [1, 300, 80]),
                       h.make_tensor_value_info("pred_boxes", T.FLOAT, [1, 200, 4])],
                      [h.make_node("Identity", ["pixel_values"], ["logits"]), h.make_node("Identity", ["pixel_values"], ["pred_boxes"])])
    yield "query counts differ", mismatch, "are not float [B, Q, C] and [B, Q, 4]"
    grey = single("grey", [h.make_tensor_value_info("pixel_values", T.FLOAT, [1, 1, 640, 640])],
                  [h.make_tensor_value_info("logits", T.FLOAT, [1, 300, 80]), h.make_tensor_value_info("pred_boxes", T.FLOAT, [1, 300, 4])],
                  [h.make_node("Identity", ["pixel_values"], ["logits"]), h.make_node("Identity", ["pixel_values"], ["pred_boxes"])])
    yield "one channel", grey, "not a float32 or float16 image [1, 3, 640, 640]"
    double = single("double", [h.make_tensor_value_info("pixel_values", T.DOUBLE, [1, 3, 640, 640])],
                    [h.make_tensor_value_info("logits", T.FLOAT, [1, 300, 80]),
                     h.make_tensor_value_info("pred_boxes", T.FLOAT, [1, 300, 4])],
                    [h.make_node("Identity", ["pixel_values"], ["logits"]), h.make_node("Identity", ["pixel_values"], ["pred_boxes"])])
    yield "float64 input", double, "not a float32 or float16 image"
    broken = single("broken", [h.make_tensor_value_info("pixel_values", T.FLOAT, ["b", 3, "h", "w"])],
                    [h.make_tensor_value_info("logits", T.FLOAT, ["b", "q", "c"]),
                     h.make_tensor_value_info("pred_boxes", T.FLOAT, ["b", "q", 4])],
                    [h.make_node("Reshape", ["pixel_values", "pixel_values"], ["logits"]),
                     h.make_node("Identity", ["pixel_values"], ["pred_boxes"])])
    yield "does not run", broken, "does not run on a 640 x 640 image"


def test_refusals_leave_no_file(tmp_path, run_tool):
    for what, path, message in _refusal_cases(tmp_path):
        out_dir = tmp_path / f"out_{what.replace(' ', '_')}"
        out_dir.mkdir()
        p = run_tool("adapt", path, "-o", out_dir / "m.onnx")
        assert p.returncode == 1, what
        assert message in p.stderr and len(p.stderr.strip().splitlines()) == 1 and p.stdout == "", (what, p.stderr)
        assert list(out_dir.iterdir()) == [], what


def test_no_overwrite_without_force(tmp_path, run_tool):
    raw = build_raw(tmp_path / "raw.onnx")
    target = tmp_path / "m.onnx"
    target.write_bytes(b"precious")
    p = run_tool("adapt", raw, "-o", target)
    assert p.returncode == 1 and "exists; pass --force" in p.stderr
    assert target.read_bytes() == b"precious"
    p = run_tool("adapt", raw, "-o", raw, "--force")  # never over its own input
    assert p.returncode == 1 and "is the input file" in p.stderr
    assert onnx.load(raw).graph.input[0].name == "pixel_values"
    assert run_tool("adapt", raw, "-o", target, "--force").returncode == 0
    assert [i.name for i in onnx.load(target).graph.input] == ["images", "orig_target_sizes"]
    assert sorted(os.listdir(tmp_path)) == ["m.onnx", "raw.onnx"]  # no temporary file left behind


def test_write_never_replaces_a_file_that_appears_meanwhile(tmp_path):
    target = tmp_path / "m.onnx"
    target.write_bytes(b"old")
    with pytest.raises(model_tool.Refused, match="exists"):
        model_tool.write_atomically(b"new", target, force=False)
    model_tool.write_atomically(b"new", target, force=True)
    assert target.read_bytes() == b"new" and os.listdir(tmp_path) == ["m.onnx"]


def test_installs_the_default_model(dr, tmp_path, monkeypatch, run_tool):
    roots = [tmp_path / "first", tmp_path / "second"]
    monkeypatch.setenv("QUARN_WEIGHTS_DIR", os.pathsep.join(map(str, roots)))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    raw = build_raw(tmp_path / "raw.onnx")
    assert not dr.is_available()
    # through the installed console script, as a user runs it
    script = os.path.join(os.path.dirname(sys.executable), "quarn-detect-model")
    cmd = [script] if os.path.exists(script) else [sys.executable, "-m", "quarn.inspection.detect.model_tool"]
    p = subprocess.run([*cmd, "adapt", str(raw)], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    installed = roots[0] / "detect" / dr.DEFAULT_WEIGHTS
    assert installed.is_file() and not roots[1].exists() and str(installed) in p.stdout
    assert dr.is_available()
    assert len(dr.get_detector(device="cpu").detect(blocky(48, 64, 0), conf=0.0)) == 300
    before = installed.read_bytes()
    again = run_tool("adapt", build_raw(tmp_path / "other.onnx", seed=1))
    assert again.returncode == 1 and "--force" in again.stderr and installed.read_bytes() == before
    assert run_tool("adapt", tmp_path / "other.onnx", "--force").returncode == 0
    assert installed.read_bytes() != before and os.listdir(installed.parent) == [dr.DEFAULT_WEIGHTS]


@pytest.mark.parametrize("package, command", [("onnx", "adapt"), ("onnx", "fetch"), ("huggingface_hub", "fetch")])
def test_missing_packages_are_explained(tmp_path, monkeypatch, run_tool, package, command):
    raw = build_raw(tmp_path / "raw.onnx")
    monkeypatch.setitem(sys.modules, package, None)  # importing it now raises ImportError
    p = run_tool(command, *([raw] if command == "adapt" else []), "-o", tmp_path / "out.onnx")
    missing = model_tool.MISSING_ONNX if package == "onnx" else model_tool.fetch.MISSING_HUB
    assert p.returncode == 1 and p.stderr.strip() == f"quarn-detect-model: error: {missing}"
    assert 'pip install "quarn[model]"' in p.stderr and not (tmp_path / "out.onnx").exists()


def with_external_data(raw):
    """``raw`` rewritten to keep every initialiser in the file w.bin beside it."""
    model = onnx.load(raw)
    inits = [onnx.numpy_helper.from_array(onnx.numpy_helper.to_array(t), t.name) for t in model.graph.initializer]
    del model.graph.initializer[:]
    model.graph.initializer.extend(inits)  # as raw bytes, which is what goes to external data
    onnx.save(model, raw, save_as_external_data=True, location="w.bin", size_threshold=0)
    return raw


def tool_in_child(args, prelude=""):
    """quarn-detect-model in a fresh interpreter after ``prelude`` (set-up a test cannot do in this process)."""
    args = [str(a) for a in args]
    code = f"import os, signal, sys\n{prelude}\nfrom quarn.inspection.detect.model_tool import main\nsys.exit(main({args!r}))"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def leftovers(folder):
    return [n for n in os.listdir(folder) if ".quarn-part-" in n or n.endswith(".tmp")]


def make_node(path, kind, request):
    """A file system object of ``kind`` at ``path`` (a socket stays bound until the test ends)."""
    if kind == "folder":
        path.mkdir()
    elif kind == "named pipe":
        os.mkfifo(path)
    elif kind == "character device":
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a null device of its own
        except PermissionError:
            pytest.skip("creating a device node needs root")
    elif kind == "socket":
        sock = socket.socket(socket.AF_UNIX)
        request.addfinalizer(sock.close)
        sock.bind(str(path))


NODES = ["folder", "named pipe", "character device", "socket"]


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("kind", [*NODES, "symbolic link"])
def test_output_that_is_not_a_regular_file_is_never_replaced(tmp_path, run_tool, request, kind, force):
    raw = build_raw(tmp_path / "raw.onnx")
    target = tmp_path / "out" / "m.onnx"
    target.parent.mkdir()
    if kind == "symbolic link":
        (tmp_path / "shared.onnx").write_bytes(b"precious")
        target.symlink_to(tmp_path / "shared.onnx")
    make_node(target, kind, request)
    before = os.lstat(target)
    p = run_tool("adapt", raw, "-o", target, *(["--force"] if force else []))
    assert p.returncode == 1 and p.stderr.startswith("quarn-detect-model: error:") and p.stdout == ""
    assert f"is a {kind}" in p.stderr and len(p.stderr.splitlines()) == 1, p.stderr
    after = os.lstat(target)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode) and os.listdir(target.parent) == ["m.onnx"]
    assert kind != "symbolic link" or (tmp_path / "shared.onnx").read_bytes() == b"precious"


def test_output_is_never_the_input_or_its_data(tmp_path, run_tool):
    model_dir = tmp_path / "model"
    model_dir.mkdir()
    raw = with_external_data(build_raw(model_dir / "raw.onnx"))
    data = model_dir / "w.bin"
    os.link(raw, tmp_path / "raw-link.onnx")
    os.link(data, tmp_path / "w-link.bin")
    (tmp_path / "raw-sym.onnx").symlink_to(raw)
    (tmp_path / "w-sym.bin").symlink_to(data)
    before = {p: p.read_bytes() for p in (raw, data)}
    for target, what in [(raw, "the input file"), (tmp_path / "raw-link.onnx", "the input file"),
                         (tmp_path / "raw-sym.onnx", "the input file"), (data, "stored in"),
                         (tmp_path / "w-link.bin", "stored in"), (tmp_path / "w-sym.bin", "stored in")]:
        for force in ([], ["--force"]):
            p = run_tool("adapt", raw, "-o", target, *force)
            assert p.returncode == 1 and what in p.stderr and len(p.stderr.splitlines()) == 1, (target, p.stderr)
    assert {p: p.read_bytes() for p in (raw, data)} == before
    assert not leftovers(model_dir) and not leftovers(tmp_path)
    # the model is still what it was: it adapts elsewhere, with its data read from w.bin
    assert run_tool("adapt", raw, "-o", tmp_path / "m.onnx").returncode == 0


def test_modes_follow_the_umask_or_the_replaced_file(tmp_path, run_tool):
    raw = build_raw(tmp_path / "raw.onnx")
    mask = os.umask(0o002)
    try:
        assert run_tool("adapt", raw, "-o", tmp_path / "new.onnx").returncode == 0
        (tmp_path / "shared.onnx").write_bytes(b"old")
        os.chmod(tmp_path / "shared.onnx", 0o644)
        os.umask(0o077)
        assert run_tool("adapt", raw, "-o", tmp_path / "shared.onnx", "--force").returncode == 0
    finally:
        os.umask(mask)
    assert stat.S_IMODE(os.stat(tmp_path / "new.onnx").st_mode) == 0o664
    assert stat.S_IMODE(os.stat(tmp_path / "shared.onnx").st_mode) == 0o644
    assert onnx.load(tmp_path / "shared.onnx").graph.output[0].name == "labels"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=lambda s: s.name)
def test_signals_while_writing_leave_no_part_file_behind(tmp_path, sig):
    raw = build_raw(tmp_path / "raw.onnx")
    target = tmp_path / "m.onnx"
    # the signal comes while the output is being written: at the flush before the rename
    prelude = f"""
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when the test runs with SIGINT ignored
real = os.fsync
def fsync(fd):
    os.kill(os.getpid(), {int(sig)})
    return real(fd)
os.fsync = fsync
"""
    p = tool_in_child(["adapt", raw, "-o", target], prelude)
    assert not target.exists()
    if sig != signal.SIGKILL:
        assert p.returncode == 128 + sig and p.stderr == "quarn-detect-model: interrupted\n", p.stderr
        assert sorted(os.listdir(tmp_path)) == ["raw.onnx"]
        return
    # killed outright: its part file stays, recognisable, and the next run in that folder removes it
    assert p.returncode == -sig
    left = leftovers(tmp_path)
    assert len(left) == 1 and left[0].startswith(".m.quarn-part-") and left[0].endswith(".onnx")
    p = tool_in_child(["adapt", raw, "-o", target])
    assert p.returncode == 0 and f"removed {left[0]}" in p.stdout, p.stdout + p.stderr
    assert sorted(os.listdir(tmp_path)) == ["m.onnx", "raw.onnx"]


def spinning_or_hungry(path, spin):
    """A raw stand-in whose logits pass through a Loop of 2**62 turns, or are added to a 2 GiB tensor."""
    model = onnx.load(build_raw(path, symbolic=True))
    graph = model.graph
    nodes = list(graph.node)
    at = next(i for i, n in enumerate(nodes) if "logits32" in n.output) + 1
    nodes[at - 1].output[0] = "pre"
    if spin:
        body = h.make_graph([h.make_node("Identity", ["c"], ["c_out"]), h.make_node("Identity", ["x"], ["x_out"])], "spin",
                            [h.make_tensor_value_info("i", T.INT64, []), h.make_tensor_value_info("c", T.BOOL, []),
                             h.make_tensor_value_info("x", T.FLOAT, None)],
                            [h.make_tensor_value_info("c_out", T.BOOL, []), h.make_tensor_value_info("x_out", T.FLOAT, None)])
        graph.initializer.extend([h.make_tensor("turns", T.INT64, [], [2**62]), h.make_tensor("go", T.BOOL, [], [True])])
        extra = [h.make_node("Loop", ["turns", "go", "pre"], ["logits32"], body=body)]
    else:
        graph.initializer.extend([h.make_tensor("huge", T.INT64, [1], [1 << 29]), h.make_tensor("axes", T.INT64, [1], [0])])
        extra = [h.make_node("ConstantOfShape", ["huge"], ["zeros"]),
                 h.make_node("ReduceSum", ["zeros", "axes"], ["zero"], keepdims=1),
                 h.make_node("Add", ["pre", "zero"], ["logits32"])]
    del graph.node[:]
    graph.node.extend(nodes[:at] + extra + nodes[at:])
    onnx.checker.check_model(model)
    onnx.save(model, path)
    return path


def address_space_limit_holds():
    """Whether RLIMIT_AS stops a 2 GiB allocation here (qemu-user, for one, ignores it)."""
    code = ("import resource; resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
            "try: bytearray(2 << 30)\nexcept MemoryError: raise SystemExit(3)")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # as the tool's trial run, without sanitizers
    return subprocess.run([sys.executable, "-c", code], env=env).returncode == 3


@pytest.mark.parametrize("spin", [True, False], ids=["endless loop", "2 GiB tensor"])
def test_trial_run_is_bounded(tmp_path, run_tool, monkeypatch, spin):
    if not spin and not address_space_limit_holds():
        pytest.skip("address-space limits are not enforced on this platform")
    monkeypatch.setattr(model_tool, "PROBE_SECONDS", 3)
    monkeypatch.setattr(model_tool, "PROBE_MEMORY", 1 << 30)
    raw = spinning_or_hungry(tmp_path / "raw.onnx", spin)
    start = time.monotonic()
    p = run_tool("adapt", raw, "-o", tmp_path / "m.onnx")
    assert time.monotonic() - start < 30
    assert p.returncode == 1 and len(p.stderr.splitlines()) == 1, p.stderr
    assert ("within 3 s" if spin else "may use 1.0 GiB") in p.stderr, p.stderr
    assert os.listdir(tmp_path) == ["raw.onnx"]


def test_memory_bound_holds_under_a_hard_cpu_limit(tmp_path):
    """A station's own hard CPU limit (ulimit -t, systemd LimitCPU=) must not cost the trial run its memory bound."""
    if not address_space_limit_holds():
        pytest.skip("address-space limits are not enforced on this platform")
    prelude = ("import resource\nresource.setrlimit(resource.RLIMIT_CPU, (3600, 3600))\n"
               "from quarn.inspection.detect import model_tool\n"
               "model_tool.PROBE_SECONDS, model_tool.PROBE_MEMORY = 20, 1 << 30")
    p = tool_in_child(["adapt", spinning_or_hungry(tmp_path / "raw.onnx", False), "-o", tmp_path / "m.onnx"], prelude)
    assert p.returncode == 1 and "may use 1.0 GiB" in p.stderr, p.stderr


@pytest.mark.parametrize("place", ["link to a file beside", "path out of the folder", "absolute path",
                                   "link to a folder", "named pipe"])
def test_external_data_is_read_only_from_plain_files_in_the_model_folder(tmp_path, run_tool, place):
    model_dir = tmp_path / "model"
    model_dir.mkdir()
    raw = with_external_data(build_raw(model_dir / "raw.onnx"))
    data = model_dir / "w.bin"
    size = data.stat().st_size
    secret = b"-----BEGIN PRIVATE KEY-----" * (size // 27 + 1)
    (model_dir / "secret").write_bytes(secret[:size])
    (tmp_path / "secret").write_bytes(secret[:size])
    data.unlink()
    location, message = "w.bin", "through a symbolic link"
    if place == "link to a file beside":
        data.symlink_to("secret")
    elif place == "path out of the folder":
        location, message = "../secret", "not a path inside the model's folder"
    elif place == "absolute path":
        location, message = str(tmp_path / "secret"), "not a path inside the model's folder"
    elif place == "link to a folder":
        (tmp_path / "elsewhere").mkdir()
        (tmp_path / "elsewhere" / "w.bin").write_bytes(secret[:size])
        (model_dir / "sub").symlink_to(tmp_path / "elsewhere")
        location = "sub/w.bin"
    else:
        os.mkfifo(data)
        message = "which is a named pipe"
    if location != "w.bin":
        model = onnx.load(raw, load_external_data=False)
        for t in model.graph.initializer:
            next(e for e in t.external_data if e.key == "location").value = location
        onnx.save(model, raw)
    out = tmp_path / "out"
    out.mkdir()
    p = run_tool("adapt", raw, "-o", out / "m.onnx")
    assert p.returncode == 1 and message in p.stderr and len(p.stderr.splitlines()) == 1, p.stderr
    assert b"PRIVATE" not in (p.stdout + p.stderr).encode() and os.listdir(out) == []


def test_class_count_comes_from_a_real_run(tmp_path, run_tool):
    model = onnx.load(build_raw(tmp_path / "raw.onnx", classes=80))
    logits = next(o for o in model.graph.output if o.name == "logits")
    logits.type.tensor_type.shape.dim[2].dim_value = 91
    onnx.save(model, tmp_path / "raw.onnx")
    p = run_tool("adapt", tmp_path / "raw.onnx", "-o", tmp_path / "m.onnx")
    assert p.returncode == 1 and "logits is declared [1, 64, 91] but computes [1, 64, 80]" in p.stderr, p.stderr
    assert not (tmp_path / "m.onnx").exists()


@pytest.mark.parametrize("case", ["parent is a file", "name too long", "file too large",
                                  pytest.param("read-only folder", marks=pytest.mark.skipif(
                                      os.geteuid() == 0, reason="root writes into read-only folders"))])
def test_write_errors_are_one_line(tmp_path, run_tool, case):
    raw = build_raw(tmp_path / "raw.onnx")
    folder = tmp_path / "out"
    folder.mkdir()
    target, prelude, reason = folder / "m.onnx", "", {
        "parent is a file": "Not a directory", "name too long": "File name too long",
        "file too large": "File too large", "read-only folder": "Permission denied"}[case]
    if case == "parent is a file":
        (folder / "file").write_bytes(b"")
        target = folder / "file" / "m.onnx"
    elif case == "name too long":
        target = folder / ("m" * 300 + ".onnx")
    elif case == "file too large":  # as a full disk would: the write fails part way
        prelude = "import resource\nsignal.signal(signal.SIGXFSZ, signal.SIG_IGN)\nresource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))"
    else:
        folder.chmod(0o555)
    p = tool_in_child(["adapt", raw, "-o", target], prelude) if prelude else run_tool("adapt", raw, "-o", target)
    folder.chmod(0o755)
    assert p.returncode == 1 and p.stdout == "", p.stderr
    assert p.stderr == f"quarn-detect-model: error: cannot write {target}: {reason}\n"
    assert os.listdir(folder) == ([] if case != "parent is a file" else ["file"])


@pytest.mark.parametrize("kind", [*NODES, "/dev/zero", "3 GiB file"])
def test_input_that_is_not_a_model_file_is_named_and_never_read(tmp_path, run_tool, request, kind):
    source = tmp_path / "in.onnx"
    if kind == "/dev/zero":
        source, kind = Path("/dev/zero"), "character device"
    elif kind == "3 GiB file":
        with open(source, "wb") as f:
            f.truncate(3 << 30)  # sparse: nothing is stored
    else:
        make_node(source, kind, request)
    p = run_tool("adapt", source, "-o", tmp_path / "m.onnx")
    want = "is 3.0 GiB; an ONNX file holds at most 2 GiB" if kind == "3 GiB file" else f"is a {kind}, not a model file"
    assert p.returncode == 1 and p.stderr == f"quarn-detect-model: error: {source} {want}\n"
    assert not (tmp_path / "m.onnx").exists()
