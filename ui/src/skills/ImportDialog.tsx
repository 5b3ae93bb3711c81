import { useRef, useState } from "react";
import { errorText } from "../bridge";
import { Dialog, errorNotice, Notice } from "../ui";
import { skillsApi } from "./api";
import {
  candidateInput, candidateInstructions, parseSkillDocument, parseSkillFile, readFileBytes, readSkillZip, SAMPLE_SKILL_FILE,
  SkillCandidate, templateZip, ZipSkillFile,
} from "./skillFile";

type Mode = "url" | "paste" | "zip";
const MODES: [Mode, string][] = [["url", " 🔗 链接导入 "], ["paste", " 📋 粘贴配置 "], ["zip", " 📦 ZIP 导入 "]];

interface ZipResult {
  ok: number;
  failed: number;
  skipped: number;
}

// Saves bytes through the browser's download, which the shell stores in the
// user's Downloads directory.
export function downloadBytes(bytes: Uint8Array, name: string, type: string) {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

const preview = (s: string) => {
  const chars = Array.from(s);
  return chars.length > 200 ? chars.slice(0, 200).join("") + "..." : s;
};

export function ImportDialog({ onImported, onClose }: {
  onImported: (text: string) => void; onClose: () => void;
}) {
  const [mode, setMode] = useState<Mode>("url");
  const [url, setUrl] = useState("");
  const [pasted, setPasted] = useState("");
  const [candidate, setCandidate] = useState<SkillCandidate | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [files, setFiles] = useState<ZipSkillFile[] | null>(null);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [result, setResult] = useState<ZipResult | null>(null);
  const [over, setOver] = useState(false);
  const picker = useRef<HTMLInputElement>(null);

  const switchMode = (m: Mode) => {
    setMode(m);
    setCandidate(null);
    setError(null);
    if (m === "zip") {
      setFiles(null);
      setResult(null);
    }
  };

  const installedNames = async () => new Set((await skillsApi.getSkills()).map((s) => s.name));

  const show = (parsed: ReturnType<typeof parseSkillFile>) => {
    if (parsed.ok) {
      setCandidate(parsed.candidate);
      setError(null);
    } else {
      setCandidate(null);
      setError(parsed.error);
    }
  };

  const fetchUrl = async () => {
    if (busy) return;
    const target = url.trim();
    if (!target) {
      setError("请输入链接地址");
      return;
    }
    setBusy(true);
    try {
      show(parseSkillDocument(await skillsApi.fetchTextFromUrl(target)));
    } catch (e) {
      setCandidate(null);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const parsePasted = () => {
    if (!pasted.trim()) {
      setError("请输入技能配置");
      return;
    }
    show(parseSkillFile(pasted));
  };

  const importOne = async () => {
    if (!candidate || busy) return;
    setBusy(true);
    try {
      if ((await installedNames()).has(candidate.name)) {
        setError("技能 \"" + candidate.name + "\" 已存在");
        return;
      }
      await skillsApi.addSkill(candidateInput(candidate));
      onImported("技能 \"" + candidate.name + "\" 导入成功");
      setUrl("");
      setCandidate(null);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const openZip = async (file: File, dropped: boolean) => {
    if (busy) return;
    if (dropped && !file.name.toLowerCase().endsWith(".zip")) {
      setError("请上传 .zip 格式的文件");
      return;
    }
    setBusy(true);
    setError(null);
    setResult(null);
    setFiles(null);
    try {
      const bytes = await readFileBytes(file);
      let list: ZipSkillFile[];
      try {
        list = readSkillZip(bytes, await installedNames());
      } catch (e) {
        setError("ZIP 文件解析失败: " + errorText(e));
        return;
      }
      if (!list.length) {
        setError("ZIP 中没有找到 .md 文件");
        return;
      }
      setFiles(list);
      setSelected(new Set(list.flatMap((f, i) => (f.candidate && !f.installed ? [i] : []))));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const importZip = async () => {
    if (!files || busy) return;
    setBusy(true);
    let ok = 0, failed = 0;
    for (const [i, f] of files.entries()) {
      if (!selected.has(i) || !f.candidate) continue;
      try {
        await skillsApi.addSkill(candidateInput(f.candidate));
        ok++;
      } catch {
        failed++;
      }
    }
    setResult({ ok, failed, skipped: files.filter((f) => f.installed).length });
    setBusy(false);
    if (ok > 0) onImported("成功导入 " + ok + " 个技能" + (failed ? "，" + failed + " 个失败" : ""));
    if (failed === 0) onClose();
  };

  const selectable = files?.filter((f) => f.candidate && !f.installed).length ?? 0;
  const installedCount = files?.filter((f) => f.installed).length ?? 0;
  const brokenCount = files?.filter((f) => f.error).length ?? 0;
  const instructions = candidate && candidateInstructions(candidate);

  return (
    <Dialog label="导入技能" title="导入技能" subtitle="从链接或配置文件导入，导入后可修改参数" wide actions={<>
      {mode === "zip" && (
        <button type="button" className="ghost" onClick={() => downloadBytes(templateZip(), "skill-template.zip", "application/zip")}>
          {" 💾 下载模板 "}
        </button>
      )}
      <button type="button" className="ghost" onClick={onClose}>取消</button>
      {mode === "zip" ? (
        <button type="button" className="primary" disabled={busy || selected.size === 0 || !files}
          onClick={() => void importZip()}>{"确认导入 (" + (files ? selected.size : 0) + ")"}</button>
      ) : (
        <button type="button" className="primary" disabled={busy || !candidate} onClick={() => void importOne()}>
          {busy && candidate ? "导入中..." : "确认导入"}
        </button>
      )}
    </>}>
      <div className="sk-tabs" role="tablist">
        {MODES.map(([m, label]) => (
          <button key={m} type="button" role="tab" aria-selected={mode === m} className={mode === m ? "tab active" : "tab"}
            disabled={busy} onClick={() => switchMode(m)}>{label}</button>
        ))}
      </div>
      {mode === "url" && (
        <label className="field">
          <span className="field-label">技能配置链接</span>
          <span className="row">
            <input aria-label="技能配置链接" value={url} placeholder="https://example.com/skills/my-skill.json"
              onChange={(e) => setUrl(e.target.value)} onKeyDown={(e) => { if (e.key === "Enter") void fetchUrl(); }} />
            <button type="button" disabled={busy} onClick={() => void fetchUrl()}>{busy ? "获取中..." : "获取"}</button>
          </span>
          <span className="field-hint"> 输入技能配置文件的 URL 地址 </span>
        </label>
      )}
      {mode === "paste" && (
        <label className="field">
          <span className="field-label">技能配置</span>
          <textarea aria-label="技能配置" value={pasted} rows={8} placeholder={SAMPLE_SKILL_FILE}
            onChange={(e) => setPasted(e.target.value)} />
          <span className="field-hint">粘贴 Markdown frontmatter 格式的技能配置</span>
          <span className="actions"><button type="button" onClick={parsePasted}> 解析预览 </button></span>
        </label>
      )}
      {mode === "zip" && (
        <div className={over ? "sk-drop over" : "sk-drop"} role="button" tabIndex={0} aria-label="选择 ZIP 文件"
          onClick={() => picker.current?.click()}
          onDragOver={(e) => { e.preventDefault(); setOver(true); }}
          onDragLeave={() => setOver(false)}
          onDrop={(e) => {
            e.preventDefault();
            setOver(false);
            const f = e.dataTransfer.files[0];
            if (f) void openZip(f, true);
          }}>
          <div>点击或拖拽 ZIP 文件到此处</div>
          <div className="muted small">支持包含 .md 技能文件的 ZIP 压缩包</div>
          <input ref={picker} type="file" accept=".zip" hidden data-testid="zip-input"
            onChange={(e) => { const f = e.target.files?.[0]; e.target.value = ""; if (f) void openZip(f, false); }} />
        </div>
      )}
      <Notice notice={errorNotice(error)} role="alert" />
      {mode !== "zip" && candidate && (
        <div className="card sk-candidate">
          <div className="sk-group-head">
            <span className="sk-emoji">{candidate.emoji ?? "⚡"}</span>
            <span className="sk-name">{candidate.name}</span>
            {candidate.category && <span className="badge">{candidate.category}</span>}
            <span className="badge accent">✓ 解析成功</span>
          </div>
          <div className="muted">{candidate.description ?? "暂无说明"}</div>
          {instructions && <>
            <div className="field-label">📜 技能指令</div>
            <div className="sk-pre">{preview(instructions)}</div>
          </>}
        </div>
      )}
      {mode !== "zip" && !candidate && (
        <div className="card">
          <div className="field-label">📝 技能配置格式</div>
          <div className="sk-pre">{SAMPLE_SKILL_FILE}</div>
        </div>
      )}
      {mode === "zip" && files && (
        <div className="card">
          <div>
            {"解析到 " + files.length + " 个文件"}
            <span>{" ✅ " + selectable + " 可导入 "}</span>
            {installedCount > 0 && <span>{" · ⚠️ " + installedCount + " 已安装 "}</span>}
            {brokenCount > 0 && <span>{" · ❌ " + brokenCount + " 解析失败 "}</span>}
          </div>
          {files.map((f, i) => (
            <label className="sk-zip-row" key={f.path}>
              <input type="checkbox" aria-label={f.path} disabled={!f.candidate || f.installed || busy} checked={selected.has(i)}
                onChange={(e) => {
                  const next = new Set(selected);
                  if (e.target.checked) next.add(i);
                  else next.delete(i);
                  setSelected(next);
                }} />
              <span className="sk-emoji">{f.candidate?.emoji ?? "⚡"}</span>
              <span className="sk-main">
                <span className="sk-name">{f.candidate?.name ?? f.fileName}</span>
                {f.installed && <span className="badge">⚠️ 已安装，跳过</span>}
                {f.error && <span className="badge">{"❌ " + f.error}</span>}
                {f.candidate?.description && <div className="muted small">{f.candidate.description}</div>}
                <div className="muted small">{f.fileName}</div>
              </span>
            </label>
          ))}
          {result && (
            <Notice notice={{ kind: "success", text: "✅ 成功 " + result.ok }}>
              {"✅ 成功 " + result.ok}
              {result.failed > 0 && " ❌ 失败 " + result.failed}
              {result.skipped > 0 && " ⚠️ 跳过 " + result.skipped}
            </Notice>
          )}
        </div>
      )}
    </Dialog>
  );
}
