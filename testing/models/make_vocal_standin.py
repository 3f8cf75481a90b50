#!/usr/bin/python3
"""Writes the tiny stand-in vocal models that the tests and benchmarks load.

The real model maps the complex stereo spectrogram of one excerpt,
float32 [batch, 4, 3072, 256], to the spectrogram of its vocals. The
stand-in keeps that contract and passes every bin at or above 1 kHz
(44.1 kHz audio, 6144-point transform) while silencing the bins below, so
a low tone ends up in the instrumental stem and a high tone in the vocals.

  vocal_standin.onnx     any batch size
  vocal_standin_b1.onnx  batch size fixed at 1 (a batched run fails)

Run with Debian's python3-onnx: /usr/bin/python3 make_vocal_standin.py [folder]
The output is byte-for-byte reproducible.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

N_FFT = 6144
DIM_F = 3072
DIM_T = 256
SAMPLE_RATE = 44100
CUTOFF_HZ = 1000.0


def build(batch):
    first_bin = math.ceil(CUTOFF_HZ * N_FFT / SAMPLE_RATE)
    mask = np.zeros((1, 1, DIM_F, 1), dtype=np.float32)
    mask[:, :, first_bin:, :] = 1.0
    shape = [batch, 4, DIM_F, DIM_T]
    graph = helper.make_graph(
        [helper.make_node("Mul", ["input", "mask"], ["output"])],
        "vocal_standin",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)],
        [numpy_helper.from_array(mask, "mask")],
    )
    model = helper.make_model(graph, producer_name="quorvane-tests",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, batch in (("vocal_standin.onnx", "batch"), ("vocal_standin_b1.onnx", 1)):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(build(batch).SerializeToString())


if __name__ == "__main__":
    main()
