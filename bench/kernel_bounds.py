#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The bounds of the cipher's inner loops as compiled, in cycles a block.

    bench/kernel_bounds.py [--build DIR]... [--mcpu CPU,CPU...] [--kernel NAME]... [--core N]

For each build tree (default build/native, build/x86 and build/aarch64 where they exist)
the script disassembles the cipher core's objects, finds the inner loop of encryption and
of each decryption variant and runs llvm-mca (LLVM 19's, Debian's llvm-19) over it for each
processor model named. It prints two bounds a block:

- port: the work of one pass of the kernel on the execution units it may use. llvm-mca's
  own "Block RThroughput" looks at each unit group alone, which for the decryption loops
  leaves only the dispatch width; here every instruction's units come from a run of that
  instruction alone (which spreads it over all the units it may use), and the bound is the
  largest of the dispatch width's limit and, for every set of units of one kind (the four
  vector pipes, say, or the two of them that multiply), the work that only that set can do
  over the set's size.
- chain: the longest path of dependent instructions through one pass, with llvm-mca's
  latencies. For encryption it is carried from block to block and so bounds the loop. For a
  decryption group it is the latency of its eight rounds one after another, carried through
  the round loop; the groups are independent, so it binds only as far as the processor
  cannot overlap one group with the next.

One pass of decryption is one group of interleaved batches: the group loop's body once,
with its round loop's body eight times (the eight rounds), or the unrolled body where the
rounds are unrolled. One pass of encryption is one block. The blocks a pass takes are read
off the loop itself: the largest step, in bytes, of a pointer it advances.

idea_bench prints the measured cycles a block beside these (its "cycles a block" table).
"""

import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
from collections import defaultdict

ROUNDS = 8

# Kernel name -> object stem, per machine of the build tree.
KERNELS = {
    "x86-64": [("encrypt", "cbc_encrypt_x86_64"), ("sse2", "cbc_decrypt_sse2"),
               ("avx2", "cbc_decrypt_avx2"), ("avx512bw", "cbc_decrypt_avx512bw")],
    "i386": [("encrypt", "cbc_encrypt_i386"), ("sse2", "cbc_decrypt_sse2"),
             ("avx2", "cbc_decrypt_avx2"), ("avx512bw", "cbc_decrypt_avx512bw")],
    "aarch64": [("encrypt", "cbc_encrypt_portable"), ("neon", "cbc_decrypt_neon")],
}
TRIPLES = {"x86-64": "x86_64-linux-gnu", "i386": "i686-linux-gnu", "aarch64": "aarch64-linux-gnu"}
DEFAULT_MCPUS = {"x86-64": ["znver3", "znver4", "skylake-avx512"],
                 "i386": ["znver3", "znver4", "skylake-avx512"],
                 "aarch64": ["neoverse-n1", "neoverse-v1"]}
# What each model lacks: a kernel its processor cannot run gets no figure.
LACKS = {"znver3": {"avx512bw"}, "neoverse-n1": set(), "neoverse-v1": set()}


def tool(name):
    for candidate in (name + "-19", "/usr/lib/llvm-19/bin/" + name, name):
        path = shutil.which(candidate)
        if path:
            return path
    sys.exit(f"kernel_bounds: {name} not found (Debian's llvm-19 package has it)")


# ---------------------------------------------------------------- disassembly and loops

LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
BRANCH_TARGET = re.compile(r"^(?:0x)?([0-9a-f]+)\b")


class Insn:
    def __init__(self, address, mnemonic, operands):
        self.address = address
        self.mnemonic = mnemonic
        self.operands = operands

    @property
    def text(self):
        return f"{self.mnemonic}\t{self.operands}" if self.operands else self.mnemonic

    def is_branch(self, arch):
        if arch == "aarch64":
            return self.mnemonic in ("b", "br", "ret", "cbz", "cbnz", "tbz", "tbnz", "bl", "blr") \
                or self.mnemonic.startswith("b.")
        return self.mnemonic.startswith("j") or self.mnemonic in ("ret", "retq", "retl", "call",
                                                                  "callq", "calll")

    def is_filler(self):
        return self.mnemonic.startswith("nop") or self.mnemonic in ("data16", "cs", "int3", "ud2")


def disassemble(objdump, path, arm=False):
    functions, current = {}, None
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", path], check=True,
                         capture_output=True, text=True).stdout
    for raw in out.splitlines():
        m = FUNCTION.match(raw)
        if m:
            current = functions.setdefault(m.group(1), [])
            continue
        m = LINE.match(raw)
        if m and current is not None:
            operands = re.sub(r"\s*<[^>]*>$", "", m.group(3)) if m.group(2).startswith(("j", "b", "c", "t")) else m.group(3)
            # Comments: "# ..." on x86, "// ..." on ARM, whose immediates begin with "#".
            operands = operands.split("//")[0]
            if not arm:
                operands = operands.split("#")[0]
            operands = operands.strip()
            current.append(Insn(int(m.group(1), 16), m.group(2), operands))
    return functions


def branch_target(insn, index):
    # x86: "0xd30 <symbol+0xd30>"; ARM: "0xd30 <...>" or "w0, 0xd30 <...>".
    target = insn.operands.split("<")[0].split(",")[-1].strip()
    m = BRANCH_TARGET.match(target)
    return index.get(int(m.group(1), 16)) if m else None


def loops(insns, arch):
    """(first index, last index) of every loop closed by a backward branch: the branch
    reachable again from its target (a jump back to a join point that leads out is none)."""
    index = {insn.address: i for i, insn in enumerate(insns)}
    successors = []
    for i, insn in enumerate(insns):
        following = []
        unconditional = insn.mnemonic in ("jmp", "jmpq", "b", "ret", "retq", "retl", "br")
        if not unconditional and i + 1 < len(insns):
            following.append(i + 1)
        if insn.is_branch(arch) and not insn.mnemonic.startswith(("call", "bl", "ret")):
            target = branch_target(insn, index)
            if target is not None:
                following.append(target)
        successors.append(following)
    found = []
    for i, insn in enumerate(insns):
        if not insn.is_branch(arch):
            continue
        target = branch_target(insn, index)
        if target is None or target > i:
            continue
        seen, stack = set(), [target]
        while stack and i not in seen:
            j = stack.pop()
            if j in seen or j < target or j > i:
                continue
            seen.add(j)
            stack.extend(successors[j])
        if i in seen:
            found.append((target, i))
    return found


MULTIPLIES = re.compile(r"^(v?pmul|mul|imul|umull|smull|sqdmulh|umulh)")


def round_trips(outside, inside):
    """How often the round loop runs in a pass, from the multiplications outside it (the
    output transform's, two products a batch) and inside (a round's, four a batch)."""
    per_iteration = max(1, round(inside / (4 * max(1, outside / 2))))
    return max(1, ROUNDS // per_iteration)


def kernel_loop(functions, arch):
    """The kernel's pass: (before, inner, after, inner trips) as lists of instructions.

    The loop of any function that runs the most products a pass, counting a loop nested
    in it that has products as the round loop, run ROUNDS times."""
    best, best_weight = None, 0
    for name, insns in functions.items():
        found = loops(insns, arch)
        products = lambda lo, hi: sum(1 for x in insns[lo:hi + 1] if MULTIPLIES.match(x.mnemonic))
        for (a, b) in found:
            nested = [(c, d) for (c, d) in found if a <= c and d <= b and (c, d) != (a, b)
                      and products(c, d) > 0]
            # Only the loops directly inside.
            nested = [(c, d) for (c, d) in nested
                      if not any(e <= c and d <= f and (e, f) != (c, d) for (e, f) in nested)]
            if len(nested) > 1:
                continue  # a jump back to a join point, not a loop of the kernel
            inner = nested[0] if nested else None
            weight = products(a, b) if inner is None else \
                products(a, b) + (round_trips(products(a, b) - products(*inner),
                                              products(*inner)) - 1) * products(*inner)
            if weight > best_weight:
                best, best_weight = (insns, a, b, inner), weight
    if best is None:
        return None
    insns, a, b, inner = best
    body = lambda lo, hi: [x for x in insns[lo:hi + 1] if not x.is_branch(arch) and not x.is_filler()]
    others = [(c, d) for (c, d) in loops(insns, arch) if a < c and d < b and (c, d) != inner]
    if others:
        print(f"kernel_bounds: a loop without products inside the pass, counted once", file=sys.stderr)
    if inner is not None:
        c, d = inner
        before, rounds, after = body(a, c - 1), body(c, d), body(d + 1, b)
        # The output transform has two products a batch, a round four: the batches and
        # the rounds one iteration of the round loop runs follow from their counts.
        outside = sum(1 for x in before + after if MULTIPLIES.match(x.mnemonic))
        inside = sum(1 for x in rounds if MULTIPLIES.match(x.mnemonic))
        return before, rounds, after, round_trips(outside, inside)
    return [], body(a, b), [], 1


IMMEDIATE_STEP = re.compile(r"^\$(0x[0-9a-f]+|\d+),")


def pass_blocks(before, inner, after, trips, arch):
    """The largest step of a pointer the pass advances, in blocks."""
    steps = []
    for insn in before + after + (inner if trips == 1 else []):
        if arch == "aarch64":
            m = re.match(r"^(\w+), (\w+), #(0x[0-9a-f]+|\d+)$", insn.operands)
            if insn.mnemonic == "add" and m and m.group(1) == m.group(2):
                steps.append(int(m.group(3), 0))
            continue
        m = IMMEDIATE_STEP.match(insn.operands)
        if insn.mnemonic.startswith(("add", "sub")) and m:
            steps.append(int(m.group(1), 0))
        m = re.match(r"^(-?0x[0-9a-f]+|-?\d+)\((%\w+)\), (%\w+)$", insn.operands)
        if insn.mnemonic.startswith("lea") and m and m.group(2) == m.group(3):
            steps.append(abs(int(m.group(1), 0)))
    steps = [s for s in steps if s % 8 == 0]
    return max(steps) // 8 if steps else 1


# ---------------------------------------------------------------- llvm-mca

def mca(llvm_mca, triple, mcpu, regions, extra=()):
    """Runs llvm-mca over named code regions; returns per region its instructions'
    (uops, latency) and their resource pressure, and the model's resources."""
    source = []
    for name, texts in regions:
        source.append(f"# LLVM-MCA-BEGIN {name}")
        source.extend(texts)
        source.append("# LLVM-MCA-END")
    out = subprocess.run([llvm_mca, f"-mtriple={triple}", f"-mcpu={mcpu}", "-iterations=400",
                          "-resource-pressure", "-instruction-info", "-skip-unsupported-instructions=lack-sched", *extra],
                         input="\n".join(source) + "\n", capture_output=True, text=True)
    if out.returncode != 0:
        out = subprocess.run([llvm_mca, f"-mtriple={triple}", f"-mcpu={mcpu}", "-iterations=400",
                              "-resource-pressure", "-instruction-info", *extra],
                             input="\n".join(source) + "\n", capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr else "llvm-mca failed")
    results, resources, dispatch = [], [], None
    lines = out.stdout.splitlines()
    i = 0
    current = None
    while i < len(lines):
        line = lines[i]
        if line.startswith("[") and "Code Region" in line or line.startswith("Iterations:"):
            if line.startswith("Iterations:") and (current is None or current.get("done")):
                current = {"info": [], "pressure": [], "done": False}
                results.append(current)
        if line.startswith("Dispatch Width:"):
            dispatch = int(line.split()[-1])
        if line.startswith("Instructions:") is False and line.startswith("[1]    [2]"):
            i += 1
            while i < len(lines) and lines[i].strip():
                cells = lines[i].split()
                current["info"].append((int(cells[0]), int(cells[1])))
                i += 1
            continue
        if line.startswith("Resources:"):
            resources = []
            i += 1
            while i < len(lines) and lines[i].strip():
                m = re.match(r"^\[([\d.]+)\]\s+-\s+(\S+)", lines[i])
                if m:
                    resources.append((m.group(1), m.group(2)))
                i += 1
            continue
        if line.startswith("Resource pressure by instruction:"):
            i += 2
            while i < len(lines) and lines[i].strip():
                cells = lines[i].split()
                values = [0.0 if c == "-" else float(c) for c in cells[:len(resources)]]
                current["pressure"].append(values)
                i += 1
            current["done"] = True
            continue
        i += 1
    return results, resources, dispatch


def families(resources):
    """Resources grouped by kind: units of one resource ([12.0], [12.1]) or resources whose
    names differ only in a last digit (FP0 to FP3)."""
    groups = defaultdict(list)
    for column, (index, name) in enumerate(resources):
        key = name if "." in index else re.sub(r"\d$", "", name)
        groups[key].append(column)
    return groups


def port_bound(uops, usage, resources, dispatch):
    """uops: total per pass; usage: list of (count, pressure vector) of an instruction's
    solo spread. Returns (cycles, what binds)."""
    best = (uops / dispatch, f"dispatch ({uops} uops / {dispatch})")
    for key, columns in families(resources).items():
        for size in range(1, len(columns) + 1):
            for subset in itertools.combinations(columns, size):
                chosen = set(subset)
                work = 0.0
                for count, pressure in usage:
                    support = {c for c in columns if pressure[c] > 0.001}
                    if support and support <= chosen:
                        work += count * sum(pressure[c] for c in columns)
                cycles = work / size
                if cycles > best[0] + 1e-9:
                    names = "+".join(resources[c][1] + ("" if "." not in resources[c][0]
                                                        else "." + resources[c][0].split(".")[1])
                                     for c in subset)
                    best = (cycles, f"{names} ({work:.0f} / {size})")
    return best


# ---------------------------------------------------------------- dependency chains

X86_FLAG_WRITERS = ("add", "sub", "and", "or", "xor", "cmp", "test", "inc", "dec", "neg", "shl",
                    "shr", "sar", "sal", "rol", "ror", "imul", "mul", "adc", "sbb", "bt")
X86_FLAG_READERS = ("adc", "sbb", "cmov", "set", "j")
X86_NO_DEST_READ = ("mov", "lea", "vmov", "vpbroadcast", "movz", "movs", "set", "pshuf", "vpshuf",
                    "cvt", "vcvt", "pextr", "vpextr", "movd", "movq", "kmov", "vextract")
X86_NO_DEST = ("cmp", "test", "bt", "vpcmp", "push")


def x86_register(name):
    name = name.lstrip("%").split("{")[0]
    m = re.match(r"^[xyz]mm(\d+)$", name)
    if m:
        return "v" + m.group(1)
    m = re.match(r"^r(\d+)[dwb]?$", name)
    if m:
        return "r" + m.group(1)
    m = re.match(r"^[re]?([abcd])[xlh]$", name)
    if m:
        return m.group(1)
    m = re.match(r"^[re]?(si|di|bp|sp)l?$", name)
    if m:
        return m.group(1)
    return name


def split_operands(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def x86_effects(insn):
    """(registers read, registers written, memory read, memory written) of an instruction."""
    m = insn.mnemonic
    ops = split_operands(insn.operands)
    masks = re.findall(r"\{(%k\d)\}", insn.operands)
    ops = [re.sub(r"\s*\{[^}]*\}", "", o) for o in ops]
    reads, writes, mem_read, mem_write = set(), set(), set(), set()
    for o in ops:
        if "(" in o:
            for r in re.findall(r"%\w+", o):
                reads.add(x86_register(r))
    regs = [x86_register(o) for o in ops if o.startswith("%")]
    if m.startswith(("mul", "imul")) and len(ops) == 1:
        reads |= {"a"} | set(regs)
        writes |= {"a", "d"}
        if "(" in ops[0]:
            mem_read.add(ops[0])
    elif m in ("cltd", "cqto", "cltq", "cdq"):
        reads.add("a")
        writes.add("d" if m != "cltq" else "a")
    elif ops:
        dest = ops[-1]
        sources = ops[:-1]
        zero_idiom = m.lstrip("v") in ("xor", "xorl", "xorq", "pxor", "pxord", "pxorq", "xorps",
                                       "sub", "subl", "psubw", "pcmpeqd", "pcmpeqw") \
            and len(set(sources + [dest])) == 1
        if m.startswith(X86_NO_DEST) and not m.startswith("vpcmp"):
            sources = ops
            dest = None
        for o in sources:
            if o.startswith("%"):
                reads.add(x86_register(o))
            elif "(" in o:
                mem_read.add(o)
        if dest is not None:
            if dest.startswith("%"):
                writes.add(x86_register(dest))
                three_operand = m.startswith("v") and len(ops) >= 3
                if not m.startswith(X86_NO_DEST_READ) and not three_operand:
                    reads.add(x86_register(dest))
                if masks and three_operand:
                    reads.add(x86_register(dest))
            elif "(" in dest:
                mem_write.add(dest)
                if not m.startswith(X86_NO_DEST_READ):
                    mem_read.add(dest)
        if zero_idiom:
            reads = set()
    reads |= {x86_register(k) for k in masks}
    if m.startswith(X86_FLAG_READERS):
        reads.add("flags")
    if m.startswith(X86_FLAG_WRITERS):
        writes.add("flags")
    return reads, writes, mem_read, mem_write


def arm_effects(insn):
    ops = split_operands(insn.operands.replace("[", "(").replace("]", ")"))
    regs = lambda o: {re.sub(r"^[wxvqdsb](\d+).*", r"r\1", r) if not r.startswith("v") else
                      "v" + re.sub(r"\D.*", "", r[1:]) for r in re.findall(r"\b[wxvqdsb]\d+\S*", o)}
    reads, writes, mem_read, mem_write = set(), set(), set(), set()
    if not ops:
        return reads, writes, mem_read, mem_write
    m = insn.mnemonic
    if m.startswith(("st", "stp")):
        for o in ops:
            reads |= regs(o)
            if "(" in o:
                mem_write.add(o)
        return reads, writes, mem_read, mem_write
    dest, sources = ops[0], ops[1:]
    if m.startswith(("ld", "ldp")):
        for o in sources:
            reads |= regs(o)
            if "(" in o:
                mem_read.add(o)
        writes |= regs(dest) | (regs(ops[1]) if m.startswith("ldp") else set())
        return reads, writes, mem_read, mem_write
    for o in sources:
        reads |= regs(o)
    writes |= regs(dest)
    if m in ("mla", "mls", "bsl", "bit", "bif", "ins", "mov") and "." in dest and m != "mov":
        reads |= regs(dest)
    return reads, writes, mem_read, mem_write


def register_form(insn, arch):
    """The instruction with its loaded operand replaced by its destination register."""
    if arch == "aarch64":
        return None
    ops = split_operands(re.sub(r"\s*\{[^}]*\}", "", insn.operands))
    if len(ops) == 1 and "(" in ops[0] and insn.mnemonic.startswith(("mul", "imul")):
        register = {"q": "%rcx", "l": "%ecx", "w": "%cx"}.get(insn.mnemonic[-1], "%ecx")
        return f"{insn.mnemonic}\t{register}"
    if len(ops) < 2 or not ops[-1].startswith("%") or not any("(" in o for o in ops[:-1]):
        return None
    if insn.mnemonic.startswith(("mov", "vmov", "lea", "vpbroadcast", "vbroadcast", "movz", "movs")):
        return None
    ops = [ops[-1] if "(" in o else o for o in ops]
    return f"{insn.mnemonic}\t{', '.join(ops)}"


def chain_cycles(sequence, latencies, own_latencies, arch, repeats):
    """Finish time of the longest dependent path through `repeats` passes of `sequence`,
    and that of one pass fewer: their difference is the pass's carried chain."""
    effects = [x86_effects(i) if arch != "aarch64" else arm_effects(i) for i in sequence]
    ready = defaultdict(float)
    memory = defaultdict(float)
    finish_of = []
    for _ in range(repeats):
        last = 0.0
        for insn, latency, (reads, writes, mem_read, mem_write) in zip(sequence, latencies,
                                                                        effects):
            start = max([ready[r] for r in reads] + [0.0])
            through_memory = max([memory[a] for a in mem_read] + [0.0])
            # A loaded operand's own latency is the load's; from the other operands only
            # the operation's remains.
            own = own_latencies.get(insn.text, latency)
            # Stores and loads of the same slot: the processor forwards (or renames) the
            # stored value, measured to add nothing to a chain through the stack.
            end = max(start, through_memory) + own
            if insn.mnemonic.startswith(("mov", "vmov")) and not mem_read and not mem_write:
                end = start  # register renaming removes register copies
            for r in writes:
                ready[r] = end
            for a in mem_write:
                memory[a] = end
            last = max(last, end)
        finish_of.append(last)
    return finish_of


# ---------------------------------------------------------------- the bare mix

VECTOR_REGISTER = re.compile(r"%([xyz])mm(\d+)")
MASK_REGISTER = re.compile(r"%k(\d)")
GPR = re.compile(r"%(?:[re]?[abcd]x|[abcd]l|[re]?[sd]il?|[re]?bpl?|[re]?sp|r\d+[dwb]?)\b")
ISA_FLAGS = {"sse2": "-msse2", "avx2": "-mavx2", "avx512bw": "-mavx512bw"}
# At most this many instructions of the bare mix are timed at a time, some 30 KB of typical
# encodings: a longer pass (a group of sixteen batches unrolled) is timed in equal slices and
# their cycles added, since whole it would time the instruction cache's misses. Slicing has a
# cost of its own (a pass of SSE2 timed in two halves measured 2% less than whole), so passes
# that fit are timed whole.
BARE_SLICE = 5000


# Legacy SSE instructions that read their destination: written in their VEX form, with a
# third operand, so that the bare mix keeps the operation without the dependency.
SSE_TWO_OPERAND = re.compile(r"^(p(?:add|sub|mul|cmp|and|or|xor|unpck|avg|min|max|sll|srl|sra|shufb|alignr|madd|sign)\w*)$")


def vex_form(insn):
    m = insn.mnemonic
    ops = split_operands(insn.operands)
    if SSE_TWO_OPERAND.match(m) and len(ops) in (2, 3):
        # AT&T: [imm,] src, dst -> v-form [imm,] src, dst(as second source), dst
        return Insn(insn.address, "v" + m, ", ".join(ops + [ops[-1]]))
    if m in ("movdqa", "movdqu", "movaps", "movups", "movd", "movq", "pshufd", "pshuflw",
             "pshufhw", "pextrw", "pinsrw"):
        return Insn(insn.address, "v" + m, insn.operands)
    return insn


def bare_text(insn, arch, wide, counters):
    """The instruction with its dependencies on other instructions of the pass cut: it
    writes the next register of a rotating set and reads registers nothing writes, and its
    memory operands point into a buffer. None for scalar instructions (loop bookkeeping)."""
    if not VECTOR_REGISTER.search(insn.operands):
        return None
    ops = split_operands(insn.operands)
    bare = [o for o in (re.sub(r"\s*\{[^}]*\}", "", o) for o in ops)]
    if any(GPR.search(o) for o in bare if "(" not in o):
        return None  # moves between vector and general registers: the pass's edges only
    registers = 32 if wide and arch == "x86-64" else 16 if arch == "x86-64" else 8
    written = registers * 3 // 4
    out = []
    for position, o in enumerate(ops):
        mask = re.findall(r"\{[^}]*\}", o)
        core = re.sub(r"\s*\{[^}]*\}", "", o)
        last = position == len(ops) - 1
        if "(" in core:
            m = re.match(r"^(-?0x[0-9a-f]+|-?\d+)?\(", core)
            offset = abs(int(m.group(1), 0)) if m and m.group(1) else 0
            base = "%rsi" if arch == "x86-64" else "%esi"
            # Loads from the lower half of every 4 KiB, stores (a memory destination) into the
            # upper: a load of what a store of the pass wrote, or of an address equal to it in
            # its low twelve bits, would wait on it, a dependency the bare mix is there to cut.
            core = f"{(offset % 2048) & ~63 | (2048 if last else 0)}({base})"
        elif VECTOR_REGISTER.match(core):
            kind = VECTOR_REGISTER.match(core).group(1)
            if last:
                number = counters["v"] % written
                counters["v"] += 1
            else:
                number = written + counters["s"] % (registers - written)
                counters["s"] += 1
            core = f"%{kind}mm{number}"
        elif MASK_REGISTER.match(core):
            if last:
                core = f"%k{1 + counters['k'] % 5}"
                counters["k"] += 1
            else:
                core = "%k6"
        mask = [m if "%k" not in m else "{%k7}" for m in mask]
        out.append(core + "".join(mask))
    return f"{insn.mnemonic}\t{', '.join(out)}"


def bare_mix(sequence, arch, isa, blocks, core):
    """Cycles a block of the pass's vector instructions with their dependencies cut, on
    this processor: what its units can do with the kernel's mix, measured. None where this
    processor or this build cannot run it."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    host = {"x86_64": "x86-64", "i686": "i386", "i386": "i386"}.get(os.uname().machine)
    if compiler is None or isa not in ISA_FLAGS or host not in ("x86-64", "i386"):
        return None
    counters = defaultdict(int)
    wide = isa == "avx512bw"
    if isa == "sse2":
        sequence = [vex_form(i) for i in sequence]
    lines = [t for t in (bare_text(i, arch, wide, counters) for i in sequence) if t]
    registers = 32 if wide and arch == "x86-64" else 16 if arch == "x86-64" else 8
    clobbers = ", ".join(f'"xmm{i}"' for i in range(registers))
    if wide:
        clobbers += ", " + ", ".join(f'"k{i}"' for i in range(1, 8))
    # In GCC's inline assembly % and braces are its own: doubled and escaped.
    def escaped(text):
        return text.replace("%", "%%").replace("{", "%{").replace("}", "%}")
    # A pass longer than the instruction cache holds would time its fetching: the mix is
    # timed in slices that each fit, and their cycles added.
    count = -(-len(lines) // BARE_SLICE) or 1
    size = -(-len(lines) // count)
    slices = [lines[i:i + size] for i in range(0, len(lines), size)] or [[]]
    def pass_source(k, part):
        body = "\n".join(f'    "{escaped(t)}\\n"' for t in part)
        return (f"static void pass{k}(unsigned char* p) {{\n  __asm__ volatile(\n{body}\n"
                f'    : : "S"(p) : "memory", {clobbers});\n}}')
    passes = "\n".join(pass_source(k, part) for k, part in enumerate(slices))
    table = ", ".join(f"pass{k}" for k in range(len(slices)))
    source = f"""
#include <stdint.h>
#include <stdio.h>
#include <x86intrin.h>
static unsigned char buffer[4096 + 64] __attribute__((aligned(64)));
{passes}
static void (*const passes[])(unsigned char*) = {{{table}}};
static double ticksPerCycle(void) {{
  uint32_t x = 3;
  const uint64_t start = __rdtsc();
  for (int i = 0; i < 20000; ++i)
    __asm__ volatile("imull %0, %0\\n\\timull %0, %0\\n\\timull %0, %0\\n\\timull %0, %0" : "+r"(x));
  return (double)(__rdtsc() - start) / (20000 * 4 * 3);
}}
int main(void) {{
  if (!__builtin_cpu_supports("{isa}")) return 3;
  double total = 0;
  for (unsigned k = 0; k < sizeof passes / sizeof passes[0]; ++k) {{
    double best = 1e30, tick = 1e30;
    for (int round = 0; round < 30; ++round) {{
      const double t = ticksPerCycle();
      if (t < tick) tick = t;
      const uint64_t start = __rdtsc();
      for (int i = 0; i < 50; ++i) passes[k](buffer);
      const double ticks = (double)(__rdtsc() - start) / 50;
      if (ticks < best) best = ticks;
    }}
    total += best / tick;
  }}
  printf("%.3f\\n", total);
  return 0;
}}
"""
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        c = os.path.join(folder, "bare.c")
        exe = os.path.join(folder, "bare")
        with open(c, "w") as f:
            f.write(source)
        flags = [ISA_FLAGS[isa], "-O1"] + (["-m32"] if arch == "i386" else [])
        built = subprocess.run([compiler, *flags, c, "-o", exe], capture_output=True, text=True)
        if built.returncode != 0:
            print(f"kernel_bounds: the bare mix of {isa} {arch} did not build: "
                  f"{built.stderr.strip().splitlines()[-1] if built.stderr else ''}", file=sys.stderr)
            return None
        ran = subprocess.run(["taskset", "-c", str(core), exe] if shutil.which("taskset")
                             else [exe], capture_output=True, text=True)
        if ran.returncode != 0:
            return None
        return float(ran.stdout) / blocks


# ---------------------------------------------------------------- the table

def arch_of(build):
    objects = os.path.join(build, "src", "CMakeFiles", "idea_cipher.dir", "cipher")
    if os.path.exists(os.path.join(objects, "cbc_decrypt_neon.cpp.o")):
        return "aarch64", objects
    if os.path.exists(os.path.join(objects, "cbc_encrypt_i386.cpp.o")):
        return "i386", objects
    if os.path.exists(os.path.join(objects, "cbc_encrypt_x86_64.cpp.o")):
        return "x86-64", objects
    return None, objects


def analyse(objdump, llvm_mca, arch, path, mcpus, wanted, bare=True, core=None):
    functions = disassemble(objdump, path, arch == "aarch64")
    found = kernel_loop(functions, arch)
    if found is None:
        return []
    before, inner, after, trips = found
    blocks = pass_blocks(before, inner, after, trips, arch)
    rows = []
    triple = TRIPLES[arch]
    for mcpu in mcpus:
        if wanted in LACKS.get(mcpu, set()):
            rows.append((mcpu, None, None, "the processor lacks it", blocks))
            continue
        parts = [("outer", [i.text for i in before + after]), ("inner", [i.text for i in inner])]
        parts = [(n, t) for n, t in parts if t]
        distinct = sorted({i.text for i in before + inner + after})
        regions = parts + [(f"solo{k}", [t]) for k, t in enumerate(distinct)]
        # The latency from a register operand of an instruction that also loads: that of
        # its form with the memory operand replaced by its destination register (LLVM's
        # models give some load-and-operate forms a load latency below a plain load's).
        register_forms = {}
        for i in before + inner + after:
            form = register_form(i, arch)
            if form and i.text not in register_forms:
                register_forms[i.text] = form
                regions.append((f"reg{len(register_forms)}", [form]))
        try:
            results, resources, dispatch = mca(llvm_mca, triple, mcpu, regions)
        except RuntimeError as error:
            rows.append((mcpu, None, None, f"llvm-mca: {error}", blocks))
            continue
        by_name = dict(zip([n for n, _ in regions], results))
        solo = {t: by_name[f"solo{k}"] for k, t in enumerate(distinct)}
        counts = defaultdict(int)
        for i in before + after:
            counts[i.text] += 1
        for i in inner:
            counts[i.text] += trips
        uops = sum(counts[t] * solo[t]["info"][0][0] for t in counts)
        usage = [(counts[t], solo[t]["pressure"][0]) for t in counts]
        port, binding = port_bound(uops, usage, resources, dispatch)
        latency = {t: solo[t]["info"][0][1] for t in distinct}
        names = {f: n for n, (f,) in ((n, t) for n, t in regions if n.startswith("reg"))}
        own_latency = {t: by_name[names[f]]["info"][0][1] for t, f in register_forms.items()}
        if trips == 1:
            # Encryption's chain is carried from pass to pass; an unrolled decryption group's
            # is the latency of the one pass.
            finish = chain_cycles(inner, [latency[i.text] for i in inner], own_latency, arch, 6)
            chain = finish[-1] - finish[-2] if wanted == "encrypt" else finish[0]
        else:
            # Carried through the round loop, run `trips` times.
            finish = chain_cycles(inner, [latency[i.text] for i in inner], own_latency, arch, 12)
            chain = (finish[-1] - finish[-2]) * trips
        rows.append((mcpu, port / blocks, chain / blocks, binding, blocks))
    if bare and wanted in ISA_FLAGS:
        measured = bare_mix(before + inner * trips + after, arch, wanted, blocks, core)
        if measured is not None:
            rows.append(("this processor", measured, None,
                         "measured: the pass's vector instructions, dependencies cut", blocks))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="a build tree (repeatable)")
    parser.add_argument("--mcpu", help="comma-separated processor models")
    parser.add_argument("--kernel", action="append", help="only these kernels")
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1,
                        help="the core the bare mix is timed on (default: the last)")
    parser.add_argument("--no-bare", action="store_true",
                        help="no measured bare mix on this processor")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    builds = args.build or [os.path.join(root, "build", p) for p in ("native", "x86", "aarch64")
                            if os.path.isdir(os.path.join(root, "build", p))]
    objdump, llvm_mca = tool("llvm-objdump"), tool("llvm-mca")
    print(f"{'kernel':<22} {'model':<16} {'blocks':>6} {'port':>8} {'chain':>8}  binds")
    for build in builds:
        arch, objects = arch_of(build)
        if arch is None:
            print(f"{build}: no cipher objects (build it first)", file=sys.stderr)
            continue
        mcpus = args.mcpu.split(",") if args.mcpu else DEFAULT_MCPUS[arch]
        for kernel, stem in KERNELS[arch]:
            if args.kernel and kernel not in args.kernel:
                continue
            path = os.path.join(objects, stem + ".cpp.o")
            if not os.path.exists(path):
                continue
            for mcpu, port, chain, binding, blocks in analyse(objdump, llvm_mca, arch, path, mcpus,
                                                              kernel, not args.no_bare, args.core):
                name = f"{kernel} {arch}"
                if port is None:
                    print(f"{name:<22} {mcpu:<16} {blocks:>6} {'-':>8} {'-':>8}  {binding}")
                else:
                    chained = f"{chain:>8.2f}" if chain is not None else f"{'-':>8}"
                    print(f"{name:<22} {mcpu:<16} {blocks:>6} {port:>8.2f} {chained}  {binding}")


if __name__ == "__main__":
    main()
