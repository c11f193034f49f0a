#!/usr/bin/env python3
"""Converts the 16 kHz Silero VAD network of the `silero-vad` package into a model directory.

    convert_silero_vad.py SOURCE.onnx OUTPUT_DIR

SOURCE is the package's silero_vad/data/silero_vad.onnx, the model its own runtime runs with
onnxruntime (a single-branch 16 kHz export such as silero_vad_16k_op15.onnx works too). In the
two-branch model the 16 kHz network is the branch taken when "sr" equals 16000. Its tensors keep
the PyTorch layouts: convolution weights [out, in, width] and one LSTM cell, weight_ih [4H, in]
and weight_hh [4H, H] with the gates in the order i, f, g, o, and two biases, bias_ih and bias_hh.
(The graph reorders the gates for ONNX's own LSTM operator at run time; the stored order is
PyTorch's.)

OUTPUT_DIR receives:

  config.json        the "branch_16k" geometry and the default speech-timestamp options
  model.safetensors  the tensors under the prefix "vad_16k.", float32:
                       convolutions as [out, width, in] (channels last, as MLX convolves),
                       lstm.Wx = weight_ih, lstm.Wh = weight_hh (gates i, f, g, o unchanged),
                       lstm.bias = bias_ih + bias_hh (both add to the same gate inputs)

The package also ships silero_vad_16k.safetensors, but its weights are not those of the ONNX
model, so it is not used. Only numpy is needed: the ONNX file is read with the small protobuf
reader below. Exits with status 1 and a message on standard error when the source is not such a
model.
"""

import json
import os
import struct
import sys

import numpy as np

# The network's stored tensors (suffixes of their names in the ONNX file) and their names here.
TENSORS = [
    ("stft.forward_basis_buffer", "stft_conv.weight"),
    ("encoder.0.reparam_conv.weight", "conv1.weight"),
    ("encoder.0.reparam_conv.bias", "conv1.bias"),
    ("encoder.1.reparam_conv.weight", "conv2.weight"),
    ("encoder.1.reparam_conv.bias", "conv2.bias"),
    ("encoder.2.reparam_conv.weight", "conv3.weight"),
    ("encoder.2.reparam_conv.bias", "conv3.bias"),
    ("encoder.3.reparam_conv.weight", "conv4.weight"),
    ("encoder.3.reparam_conv.bias", "conv4.bias"),
    ("decoder.rnn.weight_ih", None),
    ("decoder.rnn.weight_hh", None),
    ("decoder.rnn.bias_ih", None),
    ("decoder.rnn.bias_hh", None),
    ("decoder.decoder.2.weight", "final_conv.weight"),
    ("decoder.decoder.2.bias", "final_conv.bias"),
]
# Stride and padding of the four encoder convolutions, as the model runs them.
ENCODER = [(1, 1), (2, 1), (2, 1), (1, 1)]
# Samples reflected on the right of each 576-sample window (64 context + 512 new samples).
PAD = 64


class ConversionError(Exception):
    pass


# --- A protobuf reader for the few ONNX messages needed here -------------------------------

def _varint(data, i):
    value = shift = 0
    while True:
        if i >= len(data):
            raise ConversionError("truncated protobuf message")
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, i


def _fields(data):
    """(field number, value) pairs; varints as int, length-delimited fields as bytes."""
    i = 0
    while i < len(data):
        key, i = _varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(data, i)
        elif wire == 1:
            value, i = data[i:i + 8], i + 8
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        elif wire == 2:
            size, i = _varint(data, i)
            if i + size > len(data):
                raise ConversionError("truncated protobuf message")
            value, i = data[i:i + size], i + size
        else:
            raise ConversionError(f"unsupported protobuf wire type {wire}")
        yield number, value


def _packed_ints(value):
    if isinstance(value, int):
        return [value]
    out, i = [], 0
    while i < len(value):
        item, i = _varint(value, i)
        out.append(item)
    return out


def _signed(value):
    return value - (1 << 64) if value >= 1 << 63 else value


def _tensor(data):
    """TensorProto -> (name, numpy array); float32 and int64 tensors only."""
    dims, dtype, name, raw, floats, ints = [], None, "", None, [], []
    for number, value in _fields(data):
        if number == 1:
            dims += _packed_ints(value)
        elif number == 2:
            dtype = value
        elif number == 8:
            name = value.decode()
        elif number == 9:
            raw = value
        elif number == 4:
            floats.append(np.frombuffer(value, "<f4"))
        elif number == 7:
            ints += [_signed(v) for v in _packed_ints(value)]
    if dtype == 1:
        array = np.frombuffer(raw, "<f4") if raw is not None else np.concatenate(floats or [[]])
    elif dtype == 7:
        array = np.frombuffer(raw, "<i8") if raw is not None else np.array(ints, np.int64)
    else:
        return name, None
    if array.size != int(np.prod(dims, dtype=np.int64)):
        raise ConversionError(f"tensor {name} has {array.size} values for shape {dims}")
    return name, array.astype(np.float32 if dtype == 1 else np.int64).reshape(dims)


def _node(data):
    node = {"op": "", "inputs": [], "outputs": [], "attributes": {}}
    for number, value in _fields(data):
        if number == 1:
            node["inputs"].append(value.decode())
        elif number == 2:
            node["outputs"].append(value.decode())
        elif number == 4:
            node["op"] = value.decode()
        elif number == 5:
            name, attribute = "", {}
            for n, v in _fields(value):
                if n == 1:
                    name = v.decode()
                elif n == 3:
                    attribute["i"] = _signed(v)
                elif n == 5:
                    attribute["t"] = _tensor(v)[1]
                elif n == 6:
                    attribute["g"] = v
                elif n == 8:
                    attribute.setdefault("ints", []).extend(_signed(x) for x in _packed_ints(v))
            node["attributes"][name] = attribute
    return node


def _graph(data):
    """GraphProto -> (nodes, tensors): initializers and the values of Constant nodes by name."""
    nodes, tensors = [], {}
    for number, value in _fields(data):
        if number == 1:
            node = _node(value)
            nodes.append(node)
            if node["op"] == "Constant" and "value" in node["attributes"]:
                tensors[node["outputs"][0]] = node["attributes"]["value"].get("t")
        elif number == 5:
            name, array = _tensor(value)
            tensors[name] = array
    return nodes, tensors


def read_onnx_branch_16k(path):
    """The nodes and tensors of the 16 kHz network in an ONNX model file."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        graphs = [value for number, value in _fields(data) if number == 7]
        if len(graphs) != 1:
            raise ConversionError("no graph")
        nodes, tensors = _graph(graphs[0])
    except (ConversionError, UnicodeDecodeError) as error:
        raise ConversionError(f"not an ONNX model ({error})") from None
    # A model with both sample rates chooses its branch with If(Equal(sr, 16000)).
    for node in nodes:
        if node["op"] != "If":
            continue
        condition = next((n for n in nodes if node["inputs"][0] in n["outputs"]), None)
        if condition is None or condition["op"] != "Equal" or "sr" not in condition["inputs"]:
            continue
        other = [name for name in condition["inputs"] if name != "sr"]
        rate = tensors.get(other[0]) if other else None
        if rate is None or rate.size != 1:
            continue
        branch = "then_branch" if int(rate.reshape(-1)[0]) == 16000 else "else_branch"
        return _graph(node["attributes"][branch]["g"])
    return nodes, tensors


# --- Conversion ------------------------------------------------------------------------------

def expect(condition, message):
    if not condition:
        raise ConversionError(message)


def find_tensor(tensors, suffix):
    matches = [name for name, array in tensors.items()
               if array is not None and (name == suffix or name.endswith("." + suffix)
                                         or name.endswith("__" + suffix))]
    expect(len(matches) == 1, f"the 16 kHz network has {len(matches)} tensors named {suffix}")
    return tensors[matches[0]]


def conv_node(nodes, weight_suffix):
    for node in nodes:
        if node["op"] == "Conv" and len(node["inputs"]) > 1 and (
                node["inputs"][1].endswith(weight_suffix)):
            return node
    raise ConversionError(f"the 16 kHz network has no convolution with {weight_suffix}")


def ints_of(node, name, default):
    return node["attributes"].get(name, {}).get("ints", default)


def convert(nodes, tensors):
    source = {suffix: find_tensor(tensors, suffix) for suffix, _ in TENSORS}

    stft = source["stft.forward_basis_buffer"]
    expect(stft.ndim == 3 and stft.shape[1] == 1 and stft.shape[0] % 2 == 0,
           f"the STFT basis has shape {list(stft.shape)}, expected [2 * bins, 1, width]")
    cutoff, filter_length = stft.shape[0] // 2, stft.shape[2]
    strides = ints_of(conv_node(nodes, "stft.forward_basis_buffer"), "strides", [1])
    expect(len(strides) == 1 and strides[0] > 0, f"the STFT stride is {strides}")
    hop_length = strides[0]

    out = {"stft_conv.weight": stft.transpose(0, 2, 1)}
    channels = cutoff
    for index, (stride, padding) in enumerate(ENCODER):
        stem = f"encoder.{index}.reparam_conv"
        weight, bias = source[stem + ".weight"], source[stem + ".bias"]
        expect(weight.ndim == 3 and weight.shape[1] == channels,
               f"{stem}.weight has shape {list(weight.shape)}, expected [out, {channels}, width]")
        expect(bias.shape == (weight.shape[0],),
               f"{stem}.bias has shape {list(bias.shape)}, expected [{weight.shape[0]}]")
        node = conv_node(nodes, stem + ".weight")
        expect(ints_of(node, "strides", [1]) == [stride]
               and ints_of(node, "pads", [0, 0]) == [padding, padding]
               and ints_of(node, "dilations", [1]) == [1]
               and node["attributes"].get("group", {}).get("i", 1) == 1,
               f"{stem} is not a convolution with stride {stride} and padding {padding}")
        out[f"conv{index + 1}.weight"] = weight.transpose(0, 2, 1)
        out[f"conv{index + 1}.bias"] = bias
        channels = weight.shape[0]

    w_ih, w_hh = source["decoder.rnn.weight_ih"], source["decoder.rnn.weight_hh"]
    b_ih, b_hh = source["decoder.rnn.bias_ih"], source["decoder.rnn.bias_hh"]
    expect(w_hh.ndim == 2 and w_hh.shape[0] == 4 * w_hh.shape[1],
           f"decoder.rnn.weight_hh has shape {list(w_hh.shape)}, expected [4 H, H]")
    gates, hidden = w_hh.shape
    expect(w_ih.shape == (gates, channels),
           f"decoder.rnn.weight_ih has shape {list(w_ih.shape)}, expected [{gates}, {channels}]")
    expect(b_ih.shape == (gates,) and b_hh.shape == (gates,),
           f"the LSTM biases must have shape [{gates}]")
    out["lstm.Wx"] = w_ih
    out["lstm.Wh"] = w_hh
    out["lstm.bias"] = b_ih + b_hh

    final = source["decoder.decoder.2.weight"]
    expect(final.ndim == 3 and final.shape[:2] == (1, hidden),
           f"decoder.decoder.2.weight has shape {list(final.shape)}, expected [1, {hidden}, width]")
    expect(source["decoder.decoder.2.bias"].shape == (1,),
           "decoder.decoder.2.bias must have shape [1]")
    out["final_conv.weight"] = final.transpose(0, 2, 1)
    out["final_conv.bias"] = source["decoder.decoder.2.bias"]

    config = {
        "branch_16k": {
            "sample_rate": 16000, "chunk_size": 512, "context_size": 64,
            "filter_length": int(filter_length), "hop_length": int(hop_length), "pad": PAD,
            "cutoff": int(cutoff),
        },
        "threshold": 0.5,
        "min_speech_duration_ms": 250,
        "min_silence_duration_ms": 100,
        "speech_pad_ms": 30,
    }
    return config, {"vad_16k." + name: np.ascontiguousarray(t, np.float32) for name, t in out.items()}


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        blob = np.ascontiguousarray(tensors[name], dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(tensors[name].shape),
                        "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)  # the tensor data starts 8-byte aligned
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def main(argv):
    if len(argv) != 3:
        print("usage: convert_silero_vad.py SOURCE.onnx OUTPUT_DIR", file=sys.stderr)
        return 2
    source_path, output_dir = argv[1], argv[2]
    try:
        config, tensors = convert(*read_onnx_branch_16k(source_path))
    except (ConversionError, OSError, ValueError, UnicodeDecodeError) as error:
        print(f"cannot convert {source_path}: {error}", file=sys.stderr)
        return 1
    os.makedirs(output_dir, exist_ok=True)
    # Each file is written under a temporary name and renamed, config.json last, so an
    # interrupted run never leaves a directory that looks complete.
    model_path = os.path.join(output_dir, "model.safetensors")
    write_safetensors(model_path + ".partial", tensors)
    os.replace(model_path + ".partial", model_path)
    config_path = os.path.join(output_dir, "config.json")
    with open(config_path + ".partial", "w") as f:
        f.write(json.dumps(config, indent=2) + "\n")
    os.replace(config_path + ".partial", config_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
