"""Run every benchmark: the C++ micro-benchmarks, then the side-by-side Python scripts."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def main() -> int:
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQVX_BUILD_MODULE=OFF", "-DQVX_BUILD_BENCHMARKS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j", "2"], check=True)
    for source in sorted((ROOT / "benchmarks").glob("*.cpp")):
        print(f"\n== {source.stem} ==", flush=True)
        subprocess.run([str(BUILD / source.stem)], check=True)
    # The comparison with scikit-learn's CART first: it is the summary the others break down.
    scripts = sorted((ROOT / "benchmarks").glob("bench_*.py"), key=lambda path: (path.stem != "bench_vs_cart", path.stem))
    for script in scripts:
        print(f"\n== {script.stem} ==", flush=True)
        subprocess.run([sys.executable, str(script)], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
