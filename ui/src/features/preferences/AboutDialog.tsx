// 关于 Movuna: the version, the disclaimer and the community line.

import * as RadixDialog from "@radix-ui/react-dialog";
import { Clapperboard } from "lucide-react";
import { DialogFooter } from "../../components/Dialog";
import { version as packageVersion } from "../../../package.json";

// The version the build carries (the interface is versioned with the program), for a state without one.
export const BuildDisplayVersion: string = packageVersion;

export function AboutDialog({ appVersion, onClose }: { appVersion: string; onClose(): void }) {
  const version = appVersion.trim() !== "" ? appVersion : BuildDisplayVersion;
  return (
    <RadixDialog.Root open onOpenChange={(open) => !open && onClose()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog__overlay" />
        <RadixDialog.Content className="dialog dialog--wide about" aria-describedby={undefined}>
          <RadixDialog.Title className="visually-hidden">关于 Movuna</RadixDialog.Title>
          <div className="about__head">
            <Clapperboard className="about__icon" size={48} aria-hidden="true" />
            <p className="dialog__title">Movuna {version}</p>
          </div>
          <div className="dialog__body about__body">
            <p>
              <strong>【免责声明】：</strong>
              本软件用于管理您本人拥有、已获授权使用或依法取得的视频素材。导入、链接处理、语音转写、封面提取、数据整理与表格导出等功能，仅服务于合法的学习、研究、资料整理、复盘与团队协作。
            </p>
            <p>
              您应确保对处理的每一个视频、音频、图片、封面、逐字稿、链接和数据拥有相应权利，不得在未经许可的情况下下载、复制、传播、改编、出售或发布他人作品；因不当使用产生的一切法律后果、账号风险与平台处罚由使用者自行承担。本软件不提供、也不鼓励任何侵权行为。
            </p>
            <p>欢迎加入 Movuna 用户交流群，与其他创作者交流使用经验；使用中遇到问题可通过软件内反馈或发送邮件至 support@movuna.app 联系我们。</p>
          </div>
          <DialogFooter
            buttons={[
              { label: "知道了", onClick: onClose, kind: "primary" },
            ]}
          />
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
