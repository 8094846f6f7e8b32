/** The header chip's icon and texts, joined by "·". */
import { useTranslation } from 'react-i18next';
import { Icon } from '../../common/Icon';
import type { ChipText } from './prep';

const ICONS: Record<ChipText['icon'], string> = { robot: 'smart_toy', play: 'play_circle', clock: 'schedule' };

export function HeaderChipParts({ chip }: { chip: ChipText }) {
  const { t } = useTranslation();
  return (
    <>
      <Icon name={ICONS[chip.icon]} size={18} />
      {chip.parts.map((p, i) => (
        <span key={p.key}>
          {i > 0 && <span>· </span>}
          {t(p.key, p.values)}
        </span>
      ))}
    </>
  );
}
