// One icon per kind of item, for the plan's tree, the review and result trees and the scan log.

import {
  Archive,
  Code,
  Cog,
  Database,
  File,
  FileSpreadsheet,
  FileText,
  Film,
  Folder,
  FolderOpen,
  Image as ImageIcon,
  Link2,
  Music,
  type LucideIcon,
} from "lucide-react";

const ICONS: Record<string, LucideIcon> = {
  folder: Folder,
  dir: Folder,
  image: ImageIcon,
  video: Film,
  audio: Music,
  sheet: FileSpreadsheet,
  code: Code,
  archive: Archive,
  shortcut: Link2,
  pdf: FileText,
  data: Database,
  program: Cog,
};

export function KindIcon({ kind, open = false }: { kind: string; open?: boolean }) {
  const Icon = (kind === "folder" || kind === "dir") && open ? FolderOpen : (ICONS[kind] ?? File);
  // The kind is on the picture too, for the page tests.
  return <Icon size={15} aria-hidden data-kind={ICONS[kind] ? kind : "document"} />;
}
