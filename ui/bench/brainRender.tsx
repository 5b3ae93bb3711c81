// First render of the brain page over a large store: 10,000 memories and
// 1,000 categories behind a bridge that answers at once. Prints a table of
// milliseconds; the target is under 300 ms for the memories tab.
//   npm run bench:brain
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { BrainMemory, CategoryNode } from "../src/brain/api";
import { BrainPage } from "../src/brain/BrainPage";
import { brainBackend } from "../src/test/brainBackend";
import { installBridge } from "../src/test/fakeBridge";

const MEMORIES = 10_000;
const ROOTS = 100;
const CHILDREN = 9;  // 100 roots with 9 children each: 1,000 categories

function store() {
  const memories: BrainMemory[] = [];
  for (let i = 1; i <= MEMORIES; i++) {
    memories.push({ id: i, category: `分类${i % ROOTS}-子${i % CHILDREN}`, content: `记忆内容 ${i} `.repeat(8),
      importance: i % 10, created_at: "2026-01-01T00:00:00+00:00", event_time: null, updated_at: null });
  }
  let id = -1;
  const tree: CategoryNode[] = [];
  for (let r = 0; r < ROOTS; r++) {
    const children: CategoryNode[] = [];
    for (let c = 0; c < CHILDREN; c++) {
      children.push({ id: --id, name: `子${c}`, icon: null, color: null, description: null,
        memory_count: 11, total_memory_count: 11, children: [] });
    }
    tree.push({ id: --id, name: `分类${r}`, icon: null, color: null, description: null,
      memory_count: 0, total_memory_count: 99, children });
  }
  return { memories, tree };
}

// Plain DOM checks: the testing library's queries cost more than the page on
// a tree this size.
async function drawn(ready: () => boolean) {
  while (!ready()) await new Promise((r) => setTimeout(r, 1));
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test("brain page first render", async () => {
  const { memories, tree } = store();
  installBridge(brainBackend({
    get_brain_memories: () => memories,
    get_memory_category_tree: () => tree,
    get_memory_stats: () => ({ total: MEMORIES, avg_importance: 4.5, oldest: memories[0].created_at,
      newest: memories[0].created_at, categories: Array.from({ length: 1000 }, (_, i) => [`分类${i}`, 10]) }),
  }));
  const overview: number[] = [];
  const tab: number[] = [];
  for (let run = 0; run < 5; run++) {
    let start = performance.now();
    render(<BrainPage avail={{ capture: true }} />);
    await drawn(() => document.body.textContent?.includes("记忆 10000 条，平均重要度 4.50") ?? false);
    overview.push(performance.now() - start);
    start = performance.now();
    fireEvent.click(screen.getByRole("tab", { name: "记忆" }));
    await drawn(() => document.querySelectorAll(".memory").length === 100 && document.querySelectorAll(".tree-node").length >= 100);
    tab.push(performance.now() - start);
    cleanup();
  }
  console.table([
    { view: "overview (stats of 10,000 memories)", "median ms": median(overview).toFixed(1), "max ms": Math.max(...overview).toFixed(1) },
    { view: "memories tab (10,000 memories, 1,000 categories)", "median ms": median(tab).toFixed(1), "max ms": Math.max(...tab).toFixed(1) },
  ]);
}, 120_000);
