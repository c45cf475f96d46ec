import logoMaster from "../assets/tarvo-logo-master.svg";
import logoCompact from "../assets/tarvo-logo-compact-32.png";

export function Wordmark({ compact = false }: { compact?: boolean }) {
  return (
    <div className={compact ? "wordmark small" : "wordmark"} aria-label="Tarvo">
      <img src={compact ? logoCompact : logoMaster} alt="" aria-hidden="true" />
      <span>Tarvo</span>
    </div>
  );
}
