// The scan of the chosen folder: counts while it runs, then naming issues to
// fix and large files to note, and the start of the migration.
import { useSelector } from "@xstate/react";
import { useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";

import { App, Service, on } from "../api";
import { SCAN_LARGE_FILE, SCAN_PROGRESS, SCAN_UNSAFE_PATH } from "../events";
import { setupRoute } from "../machine/navigation";
import { formatBytes, formatCount } from "../logic/format";
import {
  ZERO_PROGRESS,
  addIssue,
  addLargeFile,
  applyScanProgress,
  issuesText,
  lastElement,
  largeFilesText,
  proposalFor,
  renameDialogText,
  rescanNames,
  shortenPath,
  withoutFolders,
  type LargeFile,
  type NamingIssue,
  type ScanProgress,
} from "../logic/scan";
import { NeedsServiceNote } from "../overlays/OfflineBanner";
import { useNetwork } from "../providers/NetworkProvider";
import { useAgentActor } from "../providers/AgentStateProvider";
import type { FolderStats, RenameProposal } from "../types";
import { Button, Icon, Modal, ProgressBar, Tabs, Tooltip, Well } from "../ui/kit";

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "");

export function FolderScanScreen() {
  const { source: routeSource } = useParams();
  const source = routeSource || "filefolders";
  const actor = useAgentActor();
  const sourcePath = useSelector(actor, (s) => s.context.sourcePath);
  useEffect(() => {
    actor.send({ type: "SET_SOURCE", source });
  }, [actor, source]);
  if (!sourcePath) {
    return (
      <section className="screen">
        <p>Please select a source path before generating a manifest.</p>
      </section>
    );
  }
  return <FolderScan source={source} sourcePath={sourcePath} />;
}

function FolderScan({ source, sourcePath }: { source: string; sourcePath: string }) {
  const actor = useAgentActor();
  const action = useSelector(actor, (s) => s.context.currentAction);
  const navigate = useNavigate();
  const [scanning, setScanning] = useState(false);
  const [starting, setStarting] = useState(false);
  const [progress, setProgress] = useState<ScanProgress>(ZERO_PROGRESS);
  const [stats, setStats] = useState<FolderStats | null>(null);
  const [issues, setIssues] = useState<NamingIssue[]>([]);
  const [large, setLarge] = useState<LargeFile[]>([]);
  const [proposals, setProposals] = useState<RenameProposal[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [rescanCounter, setRescanCounter] = useState(0);
  const [tab, setTab] = useState("issues");
  const [renameOpen, setRenameOpen] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const generation = useRef(0);

  // Preparation: once per path, action and rescan counter, while the service
  // asks for a manifest.
  useEffect(() => {
    if (action !== "manifest") return;
    const gen = generation;
    const mine = ++gen.current;
    const live = () => mine === gen.current;
    // A new preparation starts from a clean slate.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setScanning(true);
    setError(null);
    setStats(null);
    setIssues([]);
    setLarge([]);
    setProposals([]);
    setProgress(ZERO_PROGRESS);
    const prepare = async () => {
      if (rescanCounter === 0) {
        try {
          const cached = await Service.GetCachedManifestStats(sourcePath);
          if (!live()) return;
          if (cached) {
            setStats(cached);
            setProgress({ folderCount: cached.folderCount, fileCount: cached.fileCount, totalFolders: cached.folderCount });
            setScanning(false);
            return;
          }
        } catch {
          // no cached manifest for this folder: scan it
        }
      }
      try {
        const fresh = await Service.PrepareManifestNoCtx(sourcePath);
        if (live()) setStats(fresh);
      } catch (e) {
        if (live()) setError(errText(e) || "Unable to scan folder");
      }
      if (live()) setScanning(false);
    };
    void prepare();
    return () => {
      gen.current++;
    };
  }, [sourcePath, action, rescanCounter]);

  useEffect(() => {
    const offs = [
      on(SCAN_PROGRESS, (p) => setProgress((prev) => applyScanProgress(prev, p, sourcePath))),
      on(SCAN_UNSAFE_PATH, (p) => setIssues((prev) => addIssue(prev, p, sourcePath))),
      on(SCAN_LARGE_FILE, (p) => setLarge((prev) => addLargeFile(prev, p, sourcePath))),
    ];
    return () => offs.forEach((off) => off());
  }, [sourcePath]);

  const rescan = async () => {
    const names = rescanNames(issues, large);
    if (names.length === 0 || !stats) {
      setRescanCounter((n) => n + 1);
      return;
    }
    const mine = ++generation.current;
    setProgress(ZERO_PROGRESS);
    setScanning(true);
    setError(null);
    setIssues((l) => withoutFolders(l, names));
    setLarge((l) => withoutFolders(l, names));
    try {
      const fresh = await Service.RescanManifestFoldersNoCtx(sourcePath, names);
      if (mine === generation.current) {
        setStats(fresh);
        setScanning(false);
      }
    } catch {
      if (mine === generation.current) setRescanCounter((n) => n + 1);
    }
  };

  const fixIssues = async () => {
    try {
      const result = await App.ProposeUnsafeRenames(sourcePath, issues);
      setProposals(result ?? []);
      setRenameOpen(true);
    } catch (e) {
      setError(errText(e) || "Unable to compute rename proposals");
    }
  };

  const renameAll = async () => {
    setRenameOpen(false);
    setRenaming(true);
    try {
      await App.ApplyUnsafeRenames(sourcePath, proposals);
      setProposals([]);
      await rescan();
    } catch (e) {
      setError(errText(e) || "Unable to rename files");
    } finally {
      setRenaming(false);
    }
  };

  const start = async () => {
    setConfirmOpen(false);
    setStarting(true);
    try {
      await Service.StartOrchestratorNoCtx(sourcePath);
      // The service's next instruction moves the screen on.
    } catch (e) {
      setStarting(false);
      setError(errText(e) || "Unable to start manifest upload");
    }
  };

  const changePath = async () => {
    await Service.ClearManifestCache().catch(() => {});
    actor.send({ type: "CHANGE_SOURCE_PATH" });
    void navigate(setupRoute(source));
  };

  const showBlocking = issues.length > 0 || error !== null;
  const canAct = !scanning && !starting && sourcePath !== "" && !renaming;
  const online = useNetwork().connectionStatus === "online";

  return (
    <section className="screen screen-scan" aria-labelledby="scan-title">
      <h1 id="scan-title">Let's scan your folder to check for any issues</h1>
      <p>
        We are scanning the folder you selected to check for any issues: file names that need to be renamed, files that are
        too large, and more. If there are any issues we find, we'll let you know so you can fix them before continuing.
      </p>
      <Well className="scan-well">
        {progress.totalFolders > 0 && (
          <div className="scan-bar">
            <ProgressBar
              value={scanning ? progress.folderCount : progress.totalFolders}
              max={progress.totalFolders}
              label="Folders scanned"
            />
            <span className="scan-bar-label">{`${formatCount(progress.totalFolders)} folders`}</span>
          </div>
        )}
        {!scanning && (
          <div className="scan-path">
            <Tooltip content={sourcePath}>
              <code className="scan-path-text" tabIndex={0}>
                {shortenPath(sourcePath)}
              </code>
            </Tooltip>
            <Button variant="ghost" onClick={() => void changePath()}>
              Change source path
            </Button>
          </div>
        )}
        <p className="scan-counts" aria-live="polite">
          {scanning ? (
            <>
              <span>{`Client folder count: ${formatCount(progress.folderCount)}`}</span>
              <span>{`Total file count: ${formatCount(progress.fileCount)}`}</span>
              <span>{`Scanning ${lastElement(sourcePath)}`}</span>
            </>
          ) : stats ? (
            <>
              <span>{`Folder count: ${formatCount(stats.folderCount)}`}</span>
              <span>{`Files to upload: ${formatCount(stats.fileCount)}`}</span>
              <span>{`Total upload size: ${formatBytes(stats.totalSize)}`}</span>
            </>
          ) : (
            <span>Waiting for scan to start…</span>
          )}
        </p>
      </Well>

      {!scanning && stats && (
        <Tabs
          label="Scan findings"
          value={tab}
          onValueChange={setTab}
          items={[
            {
              value: "issues",
              label: "Naming Issues",
              marked: issues.length > 0,
              content:
                issues.length > 0 ? (
                  <>
                    <p>
                      <strong>{issuesText(issues.length)}</strong>
                    </p>
                    <ul className="finding-list">
                      {issues.map((i) => {
                        const p = proposalFor(proposals, i.path);
                        return (
                          <li key={i.path}>
                            {p ? (
                              <>
                                {lastElement(p.oldPath)} → <strong>{lastElement(p.newPath)}</strong> ({i.reason})
                              </>
                            ) : (
                              `${i.path} — ${i.reason}`
                            )}
                          </li>
                        );
                      })}
                    </ul>
                  </>
                ) : (
                  <p className="finding-none">
                    No blocking issues <Icon name="check" />
                  </p>
                ),
            },
            {
              value: "large",
              label: "Large Files",
              marked: large.length > 0,
              content:
                large.length > 0 ? (
                  <>
                    <p>
                      <strong>
                        {largeFilesText(large.length)}
                        <span className="text-success">This is not a blocking issue, and you can continue with the upload.</span>
                      </strong>
                    </p>
                    <ul className="finding-list">
                      {large.map((f) => (
                        <li key={f.path}>{`${f.path} — ${f.size}`}</li>
                      ))}
                    </ul>
                  </>
                ) : (
                  <p className="finding-none">
                    No non-blocking issues <Icon name="check" />
                  </p>
                ),
            },
          ]}
        />
      )}

      {error && (
        <p className="notice notice-error" role="alert">
          {error}
        </p>
      )}
      {!scanning && stats && issues.length === 0 && (
        <p className="scan-status" aria-live="polite">
          {starting ? "Uploading folder scan details to Orlank…" : "No blocking issues found. Click Next to continue."}
        </p>
      )}

      <div className="button-row">
        {showBlocking ? (
          <>
            {issues.length > 0 && (
              <Button onClick={() => void fixIssues()} disabled={!canAct}>
                Fix issues
              </Button>
            )}
            <Button variant="secondary" onClick={() => void rescan()} disabled={!canAct} loading={renaming}>
              Rescan
            </Button>
          </>
        ) : (
          <Button
            onClick={() => setConfirmOpen(true)}
            disabled={scanning || starting || !sourcePath || issues.length > 0 || !stats || error !== null || !online}
            loading={starting}
          >
            Next
          </Button>
        )}
      </div>
      {!showBlocking && <NeedsServiceNote />}

      <Modal
        open={renameOpen}
        title="Rename these files?"
        onClose={() => setRenameOpen(false)}
        footer={
          <>
            <Button variant="secondary" onClick={() => setRenameOpen(false)}>
              Cancel
            </Button>
            <Button onClick={() => void renameAll()} disabled={renaming}>
              Rename all
            </Button>
          </>
        }
      >
        <p>{renameDialogText(proposals.length)}</p>
        <ul className="rename-list">
          {proposals.map((p) => (
            <li key={p.oldPath}>
              <s>{p.oldPath}</s> → <strong>{p.newPath}</strong>
            </li>
          ))}
        </ul>
      </Modal>

      <Modal
        open={confirmOpen}
        title="Ready to begin?"
        onClose={() => setConfirmOpen(false)}
        footer={
          <>
            <Button variant="secondary" onClick={() => setConfirmOpen(false)}>
              Cancel
            </Button>
            <Button onClick={() => void start()}>I understand, continue</Button>
          </>
        }
      >
        <p>
          Starting the migration from this folder means you should not add, delete, move, or rename any files or folders
          inside it until the migration finishes.
        </p>
        <p>
          <strong>Changes made after this point could be skipped or cause errors in the migration.</strong>
        </p>
      </Modal>
    </section>
  );
}
