// The record's AI assistant: its texts side by side as cards, one or more of them as the request's
// source, an operation and an instruction, and a creative document as the target. The answer is
// written straight into the target through the back end's apply, which refuses whenever a text the
// request was made from changed meanwhile; the last apply can be undone, also after a restart, because
// the back end keeps the undo on the record.

import { forwardRef, useEffect, useImperativeHandle, useMemo, useRef, useState, type ReactNode } from "react";
import type { AiAssistantStateSnapshot, AiPromptPreset, AiTranscriptCandidateResponse, VideoItem } from "../../bridge/generated/commands";
import { isBridgeFailure } from "../../bridge/bridge";
import { copyText } from "../../components/clipboard";
import { AiCards, type CardActions, type CardView } from "./AiCards";
import { AiPromptEditor } from "./AiPromptEditor";
import { AiSettingsCard } from "./AiSettingsCard";
import {
  CountModeStorageKey,
  hiddenCard,
  layoutKeys,
  modelFor,
  movedCard,
  normalizedLayout,
  Operations,
  presetName,
  randomId,
  shownCard,
  storedCountMode,
  type CardLayout,
  type CountMode,
} from "./aiPaneLogic";
import { combinedSource, sha256Hex, trimWhiteSpace } from "./aiSourceText";
import { creativeDrafts, DefaultNames, MaxDocuments, recordCards, storedUndo, type AiCard, type ApplicationSnapshot, type CreativeDraft, type WorkspaceMutation } from "./aiWorkspace";
import "./ai.css";

export const OperationTitles: Record<string, string> = {
  correction: "AI 纠错",
  formatting: "AI 智能排版",
  summary: "AI 摘要",
  titleIdeas: "AI 标题",
  shortVideoScript: "短视频口播稿",
  xiaohongshuPost: "小红书文案",
  officialAccountArticle: "公众号文案",
  contentOutline: "内容提纲",
  custom: "自定义要求",
};

export const DefaultInstructions: Record<string, string> = {
  correction: "只修改明确的错别字、标点错误、语音识别同音字和明显语病；不要改变事实、数字、人名、语气和原意。",
  formatting: "保留全部信息和原意，增加合理的段落、标题、列表、引用与 Markdown 结构，让文稿更易阅读。",
  summary: "生成一段简短摘要，并列出核心要点；不要补充原稿中不存在的事实。",
  titleIdeas: "根据原稿生成多个不同角度的标题候选，使用 Markdown 列表展示，不改写正文。",
  shortVideoScript: "改写成自然、有节奏、可以直接口播的短视频文稿；开头快速进入主题，保留原稿的事实和主要观点。",
  xiaohongshuPost: "改写成结构清楚、自然可信的小红书文案；语言有亲和力，避免夸张和虚假承诺。",
  officialAccountArticle: "改写成完整、连贯、层次清晰的公众号文章，补充恰当的小标题，但不要虚构信息。",
  contentOutline: "提炼成层级清晰的 Markdown 内容提纲，保留主要论点、事实和重要例子。",
  custom: "请按照我的要求处理文稿，同时保持原稿中的事实、数字、人名和核心意思不变。",
};

export const PrivacyQuestion =
  "只有主动点击生成时，当前选择的文稿才会发送给 DeepSeek。Movuna 不记录 API Key、Authorization、请求正文或完整回复。是否继续？";

type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;

// What the record view lends the pane.
export interface AiAssistantHost {
  record: VideoItem;
  // The record's SRT text exactly as "load_srt_subtitle" returned it.
  srtText: string;
  readOnly: boolean;
  invoke: Invoke;
  // The workspace's own save of the complete set of creative documents; rejects with its sentence.
  saveDocuments: (documents: CreativeDraft[], selectedIndex: number) => Promise<void>;
  // The back end has already saved these documents: show them.
  acceptPersisted: (mutation: WorkspaceMutation) => Promise<void>;
  showMessage: (text: string) => void;
  openSettings: () => void;
  // Creates the next creative document and answers its number.
  createDocument: () => Promise<number | null>;
  // Rename and delete ask the user themselves and show their outcome.
  renameDocument: (index: number) => Promise<void>;
  deleteDocument: (index: number) => Promise<void>;
  startRecognition: (kind: "speech" | "ocr") => void;
  // The workspace's save of the record's two layout keys; rejects with its sentence.
  saveLayoutKeys: (keys: { patch: Record<string, string>; remove: string[] }) => Promise<void>;
  // A request has ended and the back end has counted what it used: other windows showing the usage
  // reread it.
  announceUsage: () => void;
}

interface Candidate {
  response: AiTranscriptCandidateResponse;
  sentSource: string;
  sentHash: string;
  sourceIds: string[];
  references: Array<{ documentId: string; expectedSha256: string }>;
  targetIndex: number;
  targetText: string;
  targetHash: string;
  resultHash: string;
  sourceChanged: boolean;
  applied: boolean;
  persistenceError: string;
}

// What the window around the pane asks of it.
export interface AiAssistantPaneHandle {
  // Saves the pending card edits and cancels a running request; false (the reason shown in the pane)
  // when an edit could not be saved, and the pane must stay open so that it is not lost.
  close: () => Promise<boolean>;
}

function errorText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

export const PaneTitle = "DeepSeek AI 文稿助手";

interface PaneProps {
  host: AiAssistantHost;
  // A window around the pane shows its title through the pane's own header (one heading, not two)
  // and puts its bar of notes and buttons right under it.
  heading?: (title: string) => ReactNode;
  bar?: ReactNode;
}

export const AiAssistantPane = forwardRef<AiAssistantPaneHandle, PaneProps>(function AiAssistantPane({ host, heading, bar }, ref) {
  const { record, invoke } = host;
  const cards = useMemo(() => recordCards(record, host.srtText), [record, host.srtText]);
  const [snapshot, setSnapshot] = useState<AiAssistantStateSnapshot | null>(null);
  const [operation, setOperation] = useState<string>("correction");
  const [instruction, setInstruction] = useState(DefaultInstructions.correction);
  // The sources as the user confirmed them; the ones in use are derived from it below.
  const [chosenSources, setChosenSources] = useState<string[]>([]);
  const [picking, setPicking] = useState<string[] | null>(null);
  const [target, setTarget] = useState(1);
  const [candidate, setCandidate] = useState<Candidate | null>(null);
  const [undo, setUndo] = useState<ApplicationSnapshot | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [emojis, setEmojis] = useState(false);
  const [countMode, setCountMode] = useState<CountMode>(() => storedCountMode(window.localStorage.getItem(CountModeStorageKey)));
  const current = useRef("");
  // Card text typed and not yet committed (the field still has focus), by card id with the text it
  // was typed over, and the card saves under way, each answering its failure text or "".
  const drafts = useRef(new Map<string, { base: string; text: string }>());
  const saving = useRef(new Set<Promise<string>>());
  // Settled after the next render: a save hands the host the new record, and the texts a request is
  // built from must be the rendered ones.
  const [, setRenderTick] = useState(0);
  const renderWaiters = useRef<Array<() => void>>([]);
  useEffect(() => {
    for (const resolve of renderWaiters.current.splice(0)) resolve();
  });
  const rendered = () =>
    new Promise<void>((resolve) => {
      renderWaiters.current.push(resolve);
      setRenderTick((n) => n + 1);
    });
  // A layout changed here shows at once and stays while the record is shown; else the record's
  // comparison order and hidden cards, else the assistant state's saved layout.
  const [changedLayout, setChangedLayout] = useState<CardLayout | null>(null);
  const layout = useMemo(() => {
    const ids = cards.map((c) => c.id);
    return changedLayout ? normalizedLayout(ids, undefined, changedLayout) : normalizedLayout(ids, record.customFieldValues, snapshot?.layouts[record.id]);
  }, [cards, record, snapshot, changedLayout]);
  // Once the record's own keys change (this pane's save landed, or a deletion renumbered them), they
  // are the layout again.
  const storedOrder = record.customFieldValues?.["__aiTranscriptComparisonOrder"];
  const storedHidden = record.customFieldValues?.["__aiTranscriptHiddenSystemDocuments"];
  useEffect(() => setChangedLayout(null), [storedOrder, storedHidden]);
  const byId = (id: string) => cards.find((c) => c.id === id) as AiCard;
  const shownCards = layout.order.filter((id) => !layout.hidden.includes(id)).map(byId);
  const hiddenCards = layout.hidden.map(byId);
  // Only a visible creative document can be the target.
  const creative = shownCards.filter((c) => c.creativeIndex > 0);
  const cardsRef = useRef(cards);
  cardsRef.current = cards;

  const say = (text: string) => {
    setNotice(text);
    host.showMessage(text);
  };

  useEffect(() => {
    invoke("load_ai_assistant_state", {})
      .then((s) => setSnapshot(s as AiAssistantStateSnapshot))
      .catch((e: unknown) => setError(errorText(e)));
    setCandidate(null);
    setChangedLayout(null);
    setChosenSources([]);
    current.current = "";
    setBusy(false);
  }, [record.id]);

  // Sources are the still-visible non-blank cards of the user's choice, else the first visible non-blank
  // one. Derived, never written back: a state refresh of the same record can blank a card for a moment
  // (the record view reloads the SRT text when the keys it loads by change), and the choice must be
  // there again once the card is.
  const usableKey = shownCards.filter((c) => trimWhiteSpace(c.text) !== "").map((c) => c.id).join("\n");
  const sources = useMemo(() => {
    const usable = usableKey === "" ? [] : usableKey.split("\n");
    const kept = chosenSources.filter((id) => usable.includes(id));
    return kept.length > 0 ? kept : usable.slice(0, 1);
  }, [usableKey, chosenSources]);
  // The target moves to the first visible creative document when its own is gone or hidden.
  const visibleKey = shownCards.map((c) => c.id).join(",");
  useEffect(() => {
    if (!creative.some((c) => c.creativeIndex === target) && creative.length > 0) setTarget(creative[0].creativeIndex);
  }, [visibleKey]);

  // The record's undo applies while its document still holds the applied text.
  useEffect(() => {
    const stored = storedUndo(record);
    if (!stored) {
      setUndo(null);
      return;
    }
    let live = true;
    void sha256Hex(stored.appliedMarkdown).then((hash) => live && setUndo(hash === stored.appliedSha256 ? stored : null));
    return () => {
      live = false;
    };
  }, [record]);

  const chooseOperation = (next: string) => {
    setOperation(next);
    setInstruction(snapshot?.prompts[next] ?? DefaultInstructions[next] ?? "");
    setCandidate(null);
  };

  const savePreferences = async (change: Partial<AiAssistantStateSnapshot>) => {
    if (!snapshot) throw "AI 设置尚未读取完成";
    const next = { ...snapshot, ...change };
    const saved = (await invoke("save_ai_assistant_preferences", {
      request: {
        baseUrl: next.baseUrl,
        selectedModel: next.selectedModel,
        mode: next.mode,
        privacyAcknowledged: next.privacyAcknowledged,
        prompts: next.prompts,
        customPresets: next.customPresets,
      },
    })) as AiAssistantStateSnapshot;
    setSnapshot(saved);
  };

  const cardTitle = (id: string) => cardsRef.current.find((c) => c.id === id)?.title ?? id;
  const combinedNow = (ids: string[]) => {
    const chosen = ids.map((id) => cardsRef.current.find((c) => c.id === id)).filter((c): c is AiCard => c !== undefined);
    return chosen.length === ids.length ? combinedSource(chosen.map((c) => ({ label: c.title, text: c.text }))) : null;
  };

  // Writes a checked candidate into its target: the back end's apply, or the workspace's own save only
  // when the apply got no answer at all. A refusal means the user's newer text stays.
  const applyCandidate = async (c: Candidate): Promise<void> => {
    const result = trimWhiteSpace(c.response.resultMarkdown);
    if (c.sourceChanged || c.response.sourceHash !== c.sentHash || result === "") throw "候选稿已失效或为空，不能覆盖当前文稿";
    const targetCard = cardsRef.current.find((card) => card.creativeIndex === c.targetIndex);
    if (!targetCard) throw "没有找到 AI 应用目标文稿";
    if (targetCard.text !== c.targetText) throw "目标文稿在 AI 请求期间已被编辑，不能覆盖";
    const local: ApplicationSnapshot = { targetIndex: c.targetIndex, previousMarkdown: c.targetText, appliedMarkdown: result, appliedSha256: c.resultHash };
    let mutation: WorkspaceMutation;
    try {
      mutation = (await invoke("apply_ai_transcript_candidate", {
        request: {
          videoId: record.id,
          targetIndex: c.targetIndex,
          expectedTargetSha256: c.targetHash,
          sourceReferences: c.references,
          sourceMarkdown: c.sentSource,
          expectedSourceSha256: c.sentHash,
          responseSourceSha256: c.response.sourceHash,
          resultMarkdown: c.response.resultMarkdown,
        },
      })) as WorkspaceMutation;
    } catch (failure) {
      if (!isBridgeFailure(failure)) throw errorText(failure);
      const drafts = creativeDrafts(record).map((d) => (d.index === c.targetIndex ? { ...d, markdown: result } : d));
      try {
        await host.saveDocuments(drafts, c.targetIndex);
      } catch (second) {
        throw `${errorText(failure)}；自动回退保存也失败：${errorText(second)}`;
      }
      setCandidate({ ...c, applied: true, persistenceError: "" });
      setUndo(null);
      say(`AI 结果已自动保存到${targetCard.title}（已使用安全回退写入）`);
      return;
    }
    const written = mutation.documents.find((d) => d.index === c.targetIndex)?.markdown;
    if (written !== result) throw "事务返回后目标文稿正文未通过回读确认";
    const returned = mutation.applicationSnapshot;
    setUndo(returned && returned.appliedSha256 === local.appliedSha256 ? returned : local);
    try {
      await host.acceptPersisted(mutation);
    } catch (failure) {
      say(`AI 事务已保存；文稿确认保存稍后由资料库重试：${errorText(failure)}`);
    }
    setCandidate({ ...c, applied: true, persistenceError: "" });
    say(`AI 结果已自动保存到${targetCard.title}，撤销快照已持久化`);
  };

  const generate = async () => {
    if (busy) return;
    const id = randomId("ai");
    current.current = id;
    const stale = () => current.current !== id;
    setBusy(true);
    setError("");
    let made: Candidate | null = null;
    try {
      if (!snapshot?.apiKeySaved) throw "请先把 DeepSeek API Key 保存到系统安全存储";
      const unsaved = await flushEdits();
      if (stale()) return;
      if (unsaved !== "") throw unsaved;
      const sent = combinedNow(sources);
      if (sent === null) throw "请求原稿已不存在，请重新选择";
      if (trimWhiteSpace(sent) === "") throw "请至少选择一份非空原稿";
      if (!creative.some((c) => c.creativeIndex === target)) throw "请选择有效的应用目标文稿";
      if (!snapshot.privacyAcknowledged) {
        if (!window.confirm(PrivacyQuestion)) return;
        await savePreferences({ privacyAcknowledged: true });
        if (stale()) return;
      }
      const sentHash = await sha256Hex(sent);
      const references = await Promise.all(
        sources.map(async (documentId) => ({ documentId, expectedSha256: await sha256Hex(cardsRef.current.find((c) => c.id === documentId)?.text ?? "") })),
      );
      if (stale()) return;
      if (combinedNow(sources) !== sent) throw "准备请求期间原文已变化，请重新生成";
      const targetCard = cardsRef.current.find((c) => c.creativeIndex === target);
      if (!targetCard) throw "没有找到 AI 应用目标文稿";
      const targetText = targetCard.text;
      const targetHash = await sha256Hex(targetText);
      setCandidate(null);
      // Announced however it ends, a cancelled request too: the back end counts every answered call.
      const response = (await invoke("generate_ai_transcript", {
        request: {
          requestId: id,
          operation,
          sourceMarkdown: sent,
          customInstruction: trimWhiteSpace(instruction),
          addEmojis: emojis,
          model: modelFor(operation, snapshot.mode),
          mode: snapshot.mode,
        },
      }).finally(host.announceUsage)) as AiTranscriptCandidateResponse;
      if (stale()) return;
      const resultHash = await sha256Hex(trimWhiteSpace(response.resultMarkdown));
      invoke("load_ai_assistant_state", {})
        .then((s) => setSnapshot(s as AiAssistantStateSnapshot))
        .catch(() => undefined);
      if (stale()) return;
      const sourceChanged = response.sourceHash !== sentHash || combinedNow(sources) !== sent;
      made = { response, sentSource: sent, sentHash, sourceIds: [...sources], references, targetIndex: target, targetText, targetHash, resultHash, sourceChanged, applied: false, persistenceError: "" };
      setCandidate(made);
      if (sourceChanged) {
        setError("请求期间原文已变化，结果没有写入目标文稿；可复制结果后重新生成。");
        return;
      }
      await applyCandidate(made);
    } catch (failure) {
      if (stale()) return;
      const text = errorText(failure);
      if (made) {
        const failed = made;
        setCandidate({ ...failed, persistenceError: text });
        setError(`成稿已显示在绿色应用目标中，但自动保存失败：${text}`);
      } else {
        setError(text);
      }
    } finally {
      if (current.current === id) {
        current.current = "";
        setBusy(false);
      }
    }
  };

  const retry = async () => {
    if (!candidate || candidate.sourceChanged || candidate.applied) return;
    try {
      setError("");
      await applyCandidate(candidate);
    } catch (failure) {
      setCandidate({ ...candidate, persistenceError: errorText(failure) });
      setError(`成稿仍显示在绿色应用目标中，但保存失败：${errorText(failure)}`);
    }
  };

  useImperativeHandle(ref, () => ({
    close: async () => {
      if ((await flushEdits()) !== "") return false;
      if (current.current !== "") cancel();
      return true;
    },
  }));

  // A pane that goes away with a request running (its window closed, the record view gone) stops it:
  // nobody is left to take the answer.
  const invokeRef = useRef(invoke);
  invokeRef.current = invoke;
  useEffect(
    () => () => {
      if (current.current === "") return;
      void invokeRef.current("cancel_ai_transcript", { requestId: current.current }).catch(() => undefined);
      current.current = "";
    },
    [],
  );

  const cancel = () => {
    const id = current.current;
    current.current = "";
    setBusy(false);
    invoke("cancel_ai_transcript", { requestId: id }).catch(() => undefined);
    setError("");
    say("已取消 AI 请求；迟到结果不会应用");
  };

  const undoLast = async () => {
    if (!undo) return;
    const targetCard = cards.find((c) => c.creativeIndex === undo.targetIndex);
    if (!targetCard || targetCard.text !== undo.appliedMarkdown) {
      setError("目标文稿已经变化，未执行过期的撤销");
      return;
    }
    try {
      const mutation = (await invoke("undo_ai_transcript_application", {
        request: { videoId: record.id, targetIndex: undo.targetIndex, expectedAppliedSha256: undo.appliedSha256 },
      })) as WorkspaceMutation;
      setUndo(null);
      setCandidate(null);
      await host.acceptPersisted(mutation);
      setError("");
      say("已恢复 AI 应用前快照");
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const saveCard = (card: AiCard, text: string): Promise<string> => {
    drafts.current.delete(card.id);
    if (text === card.text) return Promise.resolve("");
    setCandidate(null);
    setUndo(null);
    const run = (async () => {
      try {
        if (card.creativeIndex > 0) {
          const documents = creativeDrafts(record).map((d) => (d.index === card.creativeIndex ? { ...d, markdown: text } : d));
          await host.saveDocuments(documents, card.creativeIndex);
        } else if (card.id === "speech") {
          await host.acceptPersisted(await invoke("update_video_item", { id: record.id, transcriptText: text, expectedTranscriptText: card.text }) as never);
        } else if (card.id === "ocrSubtitle") {
          await host.acceptPersisted(await invoke("update_video_item", { id: record.id, ocrText: text, expectedOcrText: card.text }) as never);
        }
        return "";
      } catch (failure) {
        setError(errorText(failure));
        return errorText(failure);
      }
    })();
    saving.current.add(run);
    void run.then(() => saving.current.delete(run));
    return run;
  };

  // Saves the card text still being typed and waits for every card save under way; answers the first
  // failure's text, "" when everything landed. A draft over a text that changed meanwhile was already
  // replaced in its field and is not saved.
  const flushEdits = async (): Promise<string> => {
    for (const [id, draft] of [...drafts.current]) {
      const card = cardsRef.current.find((c) => c.id === id);
      if (card && card.text === draft.base) void saveCard(card, draft.text);
      else drafts.current.delete(id);
    }
    const pending = [...saving.current];
    if (pending.length === 0) return "";
    const failures = await Promise.all(pending);
    await rendered();
    return failures.find((text) => text !== "") ?? "";
  };

  // Shown at once; the assistant state and the record's keys are saved together, and the earlier
  // layout comes back when either save fails.
  const changeLayout = (next: CardLayout) => {
    const before = layout;
    setChangedLayout(next);
    Promise.all([
      invoke("save_ai_workspace_layout", { request: { videoId: record.id, order: next.order, hidden: next.hidden } }),
      host.saveLayoutKeys(layoutKeys(next)),
    ])
      .then(([saved]) => setSnapshot(saved as AiAssistantStateSnapshot))
      .catch((failure: unknown) => {
        setChangedLayout(before);
        setError(errorText(failure));
      });
  };

  const cardActions: CardActions = {
    recognize: host.startRecognition,
    rename: (n) => void host.renameDocument(n),
    remove: (n) => void host.deleteDocument(n),
    hide: (id) => changeLayout(hiddenCard(layout, id)),
    show: (id) => changeLayout(shownCard(layout, id)),
    move: (id, zone) => changeLayout(movedCard(layout, id, zone)),
    commit: (card, text) => void saveCard(card, text),
    // A field starts over from the card's text whenever that changes, so an edit is typed over it.
    edit: (card, text) => drafts.current.set(card.id, { base: card.text, text }),
  };

  // Preference saves show their failure and keep the earlier snapshot.
  const savePrompt = async () => {
    const text = trimWhiteSpace(instruction);
    if (text === "") {
      setError("提示词不能为空");
      return;
    }
    try {
      await savePreferences({ prompts: { ...(snapshot?.prompts ?? {}), [operation]: text } });
      setError("");
      say("AI 提示词已保存到本机");
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const presets = snapshot?.customPresets ?? [];
  const savePreset = async () => {
    const text = trimWhiteSpace(instruction);
    if (text === "") {
      setError("提示词不能为空");
      return;
    }
    const answer = window.prompt("预设名称", `我的要求 ${presets.length + 1}`);
    const name = answer === null ? "" : presetName(answer);
    if (name === "") return;
    const preset: AiPromptPreset = { id: randomId("preset"), name, prompt: text, updatedAt: new Date().toISOString() };
    try {
      await savePreferences({ customPresets: [...presets, preset] });
      setError("");
      say(`已保存提示词预设“${name}”`);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  // A preset is a custom request; a shown result stays.
  const usePreset = (preset: AiPromptPreset) => {
    setOperation("custom");
    setInstruction(preset.prompt);
  };

  const deletePreset = (preset: AiPromptPreset) => {
    savePreferences({ customPresets: presets.filter((p) => p.id !== preset.id) }).catch((failure: unknown) => setError(errorText(failure)));
  };

  const addTarget = async () => {
    const made = await host.createDocument();
    if (made !== null) setTarget(made);
  };

  const confirmSources = () => {
    if (!picking || picking.length === 0) return;
    setChosenSources(picking);
    setPicking(null);
    setCandidate(null);
    say(picking.length > 1 ? `已确定 ${picking.length} 份请求原稿，将交叉核对后合成为一份文稿` : "已确定请求原稿");
  };

  const copyResult = async () => {
    if (!candidate) return;
    say((await copyText(candidate.response.resultMarkdown)) ? "已复制 DeepSeek 生成结果" : "复制失败：剪贴板不可用");
  };

  const switchCountMode = (mode: CountMode) => {
    setCountMode(mode);
    window.localStorage.setItem(CountModeStorageKey, mode);
  };

  const pending = candidate && !candidate.applied && !candidate.sourceChanged ? candidate : null;
  const views: CardView[] = shownCards.map((card) => {
    const isTarget = card.creativeIndex === target;
    return {
      card,
      isSource: sources.includes(card.id),
      isTarget,
      shownText: isTarget && pending ? trimWhiteSpace(pending.response.resultMarkdown) : card.text,
      editable: card.id !== "srtSubtitle" && !busy && !host.readOnly && !(isTarget && pending),
    };
  });
  const creativeCount = cards.filter((c) => c.creativeIndex > 0).length;
  const todayTokens = snapshot?.usage.today.totalTokens ?? 0;
  const detailsTitle = candidate?.sourceChanged ? "生成结果（因原文变化而未写入）" : pending ? "成稿已显示，等待保存" : "修改摘要与结果信息";

  return (
    <section className="ai-pane" aria-label={PaneTitle}>
      <header className="ai-pane__head">
        <div>
          {heading ? heading(PaneTitle) : <h3>{PaneTitle}</h3>}
          <div className="ai-pane__subtitle">多原稿 → 安全校验 → 直写目标 → 撤销快照</div>
        </div>
        <div className="ai-pane__tokens" title={`今日 ${snapshot?.usage.today.requestCount ?? 0} 次请求`}>
          <span>今日 Token</span>
          <strong>{todayTokens}</strong>
        </div>
      </header>
      {bar}

      <div className="ai-pane__controls">
        <label>
          操作
          <select aria-label="AI 操作" value={operation} disabled={busy} onChange={(e) => chooseOperation(e.target.value)}>
            {Operations.map((op) => (
              <option key={op} value={op}>
                {OperationTitles[op]}
              </option>
            ))}
          </select>
        </label>
        <details className="ai-pane__picker" open={picking !== null} onToggle={(e) => setPicking((e.target as HTMLDetailsElement).open ? [...sources] : null)}>
          <summary>{sources.length > 0 ? sources.map(cardTitle).join(" + ") : "选择请求原稿"}</summary>
          {picking && (
            <div className="ai-pane__picker-body">
              {shownCards
                .filter((c) => trimWhiteSpace(c.text) !== "")
                .map((c) => (
                  <label key={c.id}>
                    <input
                      type="checkbox"
                      aria-label={`原稿 ${c.title}`}
                      checked={picking.includes(c.id)}
                      disabled={picking.length === 1 && picking.includes(c.id)}
                      onChange={(e) => setPicking(e.target.checked ? [...picking, c.id] : picking.filter((id) => id !== c.id))}
                    />
                    {c.title}
                  </label>
                ))}
              <button type="button" onClick={confirmSources}>
                确定
              </button>
              <button type="button" onClick={() => setPicking(null)}>
                取消
              </button>
            </div>
          )}
        </details>
        <label>
          应用目标
          <select aria-label="应用目标" value={target} disabled={busy} onChange={(e) => setTarget(Number(e.target.value))}>
            {creative.map((c) => (
              <option key={c.id} value={c.creativeIndex}>
                {c.title}
              </option>
            ))}
          </select>
        </label>
        <button type="button" aria-label="新建目标文稿" disabled={busy || host.readOnly || creative.length >= MaxDocuments} onClick={() => void addTarget()}>
          ＋
        </button>
        <label className="ai-pane__switch">
          <input type="checkbox" checked={emojis} onChange={(e) => setEmojis(e.target.checked)} />
          少量表情符号
        </label>
        <span className="ai-pane__modes">
          {(["speed", "quality"] as const).map((mode) => (
            <button
              key={mode}
              type="button"
              aria-pressed={snapshot?.mode === mode}
              disabled={!snapshot}
              onClick={() => savePreferences({ mode }).catch((e: unknown) => setError(errorText(e)))}
            >
              {mode === "speed" ? "速度优先" : "质量优先"}
            </button>
          ))}
        </span>
      </div>

      <AiPromptEditor
        instruction={instruction}
        presets={presets}
        disabled={busy}
        onChange={setInstruction}
        onRestoreDefault={() => setInstruction(DefaultInstructions[operation] ?? "")}
        onSavePrompt={() => void savePrompt()}
        onSavePreset={() => void savePreset()}
        onUsePreset={usePreset}
        onDeletePreset={deletePreset}
      />

      <div className="ai-pane__actions">
        <button type="button" disabled={busy || host.readOnly || creative.length === 0} onClick={() => void generate()}>
          {busy ? "生成中…" : candidate ? "重新生成" : "生成"}
        </button>
        {busy && (
          <button type="button" onClick={cancel}>
            取消请求
          </button>
        )}
        {undo && !busy && (
          <button type="button" disabled={host.readOnly} onClick={() => void undoLast()}>
            撤销生成
          </button>
        )}
        {candidate && (
          <button type="button" onClick={() => void copyResult()}>
            复制结果
          </button>
        )}
        {candidate && candidate.persistenceError !== "" && !candidate.applied && !candidate.sourceChanged && (
          <button type="button" onClick={() => void retry()}>
            重试写入
          </button>
        )}
        <span className="ai-pane__count-modes">
          <button type="button" aria-pressed={countMode === "characters"} onClick={() => switchCountMode("characters")}>
            字符
          </button>
          <button type="button" aria-pressed={countMode === "words"} onClick={() => switchCountMode("words")}>
            字
          </button>
        </span>
      </div>

      {error !== "" && (
        <div className="ai-pane__error" role="alert">
          {error}
        </div>
      )}
      {notice !== "" && error === "" && <div className="ai-pane__notice">{notice}</div>}

      {candidate && (
        <details className="ai-pane__details" open>
          <summary>{detailsTitle}</summary>
          <div>
            模型：{candidate.response.model}；{candidate.response.changeSummary.length > 0 ? candidate.response.changeSummary.join("；") : "无修改摘要"}
            {candidate.response.warnings.length > 0 ? `；注意：${candidate.response.warnings.join("；")}` : ""}
          </div>
          {candidate.sourceChanged && <pre className="ai-pane__plain">{candidate.response.resultMarkdown}</pre>}
        </details>
      )}

      <AiSettingsCard
        snapshot={snapshot}
        invoke={invoke}
        savePreferences={savePreferences}
        replaceSnapshot={setSnapshot}
        say={(text) => {
          setError("");
          say(text);
        }}
        fail={setError}
      />

      <AiCards views={views} hidden={hiddenCards} countMode={countMode} locked={busy || host.readOnly} creativeCount={creativeCount} actions={cardActions} />
    </section>
  );
});

export { DefaultNames };
