"""Writes an archive with numpy.savez, as a model converter would: float32, float16, bfloat16 bits
as a two-byte void type, and a Fortran-ordered array.

Usage: npz_savez.py OUT.npz
"""
import sys

import numpy as np

a = np.arange(6, dtype="<f4").reshape(2, 3) / 4 - 0.5
half = np.array([1.5, -2.0, 65504.0, 2.0**-24], dtype="<f2")
# bfloat16 of 1, -2 and 0.5: the upper halves of their float32 bit patterns.
brain = np.array([1.0, -2.0, 0.5], dtype="<f4").view("<u4") >> 16
brain = brain.astype("<u2").view("|V2")
fortran = np.asfortranarray(np.arange(6, dtype="<f4").reshape(2, 3))
np.savez(sys.argv[1], a=a, half=half, brain=brain, fortran=fortran)
